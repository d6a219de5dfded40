#pragma once

/* FAT name comparison and the check of host names (no FAT headers: usable beside dirent.h). */

#include <string>

namespace ff_internal {

/* Upper case in the OEM code page (ASCII letters and the accented letters of 850). */
unsigned char oem_upper(unsigned char c);
bool names_equal(const std::string& a, const std::string& b);

/* True when a host entry name could have been stored by this layer (so it is shown). */
bool is_stored_name(const char* name);

} // namespace ff_internal
