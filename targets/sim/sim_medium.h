#pragma once

#include <string>

/* The simulated medium in the data folder: one folder per volume ("bkp" for partition 1, "ext"
 * for partition 2). A new medium, or one asked to be reset, gets the generated asset files. */
bool sim_medium_prepare(
    const std::string& data_dir,
    const std::string& assets_dir,
    bool reset_assets,
    std::string* error
);
std::string sim_medium_volume_dir(const std::string& data_dir, const char* volume);
