/*
 * Creates the two volume folders of the simulated medium and copies the asset tree into "ext" when
 * needed.
 */
#include "sim_medium.h"

#include <filesystem>

namespace fs = std::filesystem;

std::string sim_medium_volume_dir(const std::string& data_dir, const char* volume) {
    return data_dir + "/" + volume;
}

bool sim_medium_prepare(
    const std::string& data_dir,
    const std::string& assets_dir,
    bool reset_assets,
    std::string* error
) {
    std::error_code ec;
    const fs::path ext = sim_medium_volume_dir(data_dir, "ext");
    const fs::path bkp = sim_medium_volume_dir(data_dir, "bkp");
    fs::create_directories(ext, ec);
    if (!ec)
        fs::create_directories(bkp, ec);
    if (ec)
        return *error = "cannot create the medium in " + data_dir + ": " + ec.message(), false;

    // ext itself exists by now, so the apps_assets folder inside it tells whether assets were
    // installed before.
    const bool fresh = !fs::exists(ext / "apps_assets", ec);
    if (!fresh && !reset_assets)
        return true;
    const fs::path source = fs::path(assets_dir) / "ext";
    if (!fs::is_directory(source, ec)) {
        return *error = "no generated assets in " + source.string() + " (run ./zolt build)", false;
    }
    // Files of the same name are replaced; others already in ext stay, so a reset does not empty
    // the volume.
    fs::copy(source, ext, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec)
        return *error = "cannot install the assets: " + ec.message(), false;
    return true;
}
