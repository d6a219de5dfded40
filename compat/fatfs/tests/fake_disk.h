#pragma once

/* A medium in memory behind the driver-link table, behaving like the board's disk driver:
   initialise always answers ready; status, reads and writes follow the card's state. */

#include "ff_gen_drv.h"

#include <array>
#include <map>
#include <string>

struct FakeDisk {
    DWORD sector_count = 0;
    bool present = true;  /* false: initialise and status answer not initialised */
    bool alive = true;    /* false: status not initialised, transfers fail */
    bool protect = false; /* write protected */
    int writes = 0;
    std::map<DWORD, std::array<BYTE, 512>> sectors;
};

extern FakeDisk* g_fake_disk;
extern const Diskio_drvTypeDef fake_disk_driver;

/* A temporary host folder removed with everything in it at destruction. */
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const {
        return path_;
    }
    std::string operator/(const std::string& name) const {
        return path_ + "/" + name;
    }

  private:
    std::string path_;
};

std::string read_host_file(const std::string& path);
void write_host_file(const std::string& path, const std::string& data);
