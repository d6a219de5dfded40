#pragma once

/* The control command "lux": the light the sensor sees. */

#include "control.h"

ControlReply light_sensor_control(const std::vector<std::string>& args);
