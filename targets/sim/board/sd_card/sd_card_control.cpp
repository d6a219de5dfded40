/*
 * Turns the words of a control command into calls on the plugged-in card and answers with a text.
 * With no words it reports the card, while "damage" and "fault" look their next word up in small
 * tables. A fault given with "hold" is also written to a file in the data folder. At start that
 * file's line is replayed through sd_card_control itself, so a held fault passes the same checks
 * as a typed one. Until sd_card_control_start has set the path, faults act on the card in memory
 * and no file is touched.
 */
#include "sd_card_control.h"
#include "sim_console.h"

#include "sd_card.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

const char* const USAGE = "usage: sd_card [fault none|missing|no-emmc|no-cmd8|stuck-programming"
                          "|timeout <block>|crc <block>|slow <factor> [hold]"
                          " | damage table|bkp|ext]";
// Appended to the data folder, hence the leading slash. The file holds the fault without "hold",
// for example "crc 12".
const char* const kHeldFault = "/sd_card.fault";
/* A bound far past the stretch (about 2,500 on the eMMC) at which the controller's data timeout
 * already fails every block. */
constexpr uint32_t kSlowestFactor = 100000;

// The string is never destroyed, so the path stays usable while the process runs its exit
// handlers. Empty means that no data folder has been given yet.
std::string& held_fault_path = *new std::string;

const char* fault_name(SdCardFault fault) {
    switch (fault) {
    case SdCardFault::Missing:
        return "missing";
    case SdCardFault::NoEmmc:
        return "no-emmc";
    case SdCardFault::NoCmd8:
        return "no-cmd8";
    case SdCardFault::StuckProgramming:
        return "stuck-programming";
    case SdCardFault::TimeoutAt:
        return "timeout";
    case SdCardFault::CrcAt:
        return "crc";
    case SdCardFault::Slow:
        return "slow";
    default:
        return "none";
    }
}

// The names stand in the order of the enum's values, 0 to 8. Inactive is 15, outside the table, so
// it takes the fallback.
const char* state_name(SdCardModelState state) {
    static const char* const names[] = {
        "idle",
        "ready",
        "ident",
        "standby",
        "transfer",
        "data",
        "receive",
        "program",
        "disconnect"};
    const uint32_t index = (uint32_t)state;
    return index < sizeof(names) / sizeof(names[0]) ? names[index] : "inactive";
}

// Base 0 accepts "16" and "0x10" alike, and reads "010" as octal 8. The first character must be a
// digit because strtoull would take "-1" and wrap it to a huge value. The result is stored on
// success alone.
bool parse_block(const std::string& text, uint32_t* block) {
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    // strtoull sets errno on overflow but does not clear it, so an old error would look like a new
    // one.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = strtoull(text.c_str(), &end, 0);
    if (errno || *end || value > UINT32_MAX)
        return false;
    *block = (uint32_t)value;
    return true;
}

} // namespace

void sd_card_control_start(const std::string& data_dir) {
    held_fault_path = data_dir + kHeldFault;
    std::ifstream in(held_fault_path);
    std::string line;
    if (!in || !std::getline(in, line))
        return;
    std::vector<std::string> args = {"fault"};
    std::istringstream words(line);
    for (std::string word; words >> word;)
        args.push_back(word);
    // The file leaves "hold" out. Without it the replay would count as a passing fault and delete
    // the file.
    args.push_back("hold");
    const ControlReply reply = sd_card_control(args);
    if (reply.ok)
        sim_console_printf("zolt-sim: card fault %s held from the last run\n", line.c_str());
    else
        sim_console_printf("zolt-sim: held card fault unreadable: %s\n", line.c_str());
}

ControlReply sd_card_control(const std::vector<std::string>& args) {
    SdCardModel* card = sd_card_instance();
    if (!card)
        return {false, "no card model"};
    if (args.empty()) {
        const SdCardConfig& c = card->config();
        std::string text = std::string(sd_card_kind_name(c.kind)) + " " +
                           std::to_string(card->block_count()) + " blocks, state " +
                           state_name(card->state()) + ", fault " + fault_name(card->fault());
        return {true, text};
    }
    if (args[0] == "damage" && args.size() == 2) {
        const struct {
            const char* name;
            SdCardDamage what;
        } kinds[] = {
            {"table", SdCardDamage::PartitionTable},
            {"bkp", SdCardDamage::Partition1},
            {"ext", SdCardDamage::Partition2},
        };
        for (const auto& k : kinds) {
            if (args[1] != k.name)
                continue;
            std::string error;
            if (!card->damage(k.what, &error))
                return {false, error};
            return {true, std::string("damaged ") + k.name + " (seen at the next mount)"};
        }
        return {false, USAGE};
    }
    if (args[0] != "fault" || args.size() < 2)
        return {false, USAGE};
    // A copy, so that the trailing "hold" can be dropped. "fault hold" then leaves one word,
    // matches no fault and gets the usage text.
    std::vector<std::string> words = args;
    const bool hold = words.back() == "hold";
    if (hold)
        words.pop_back();
    static const struct {
        const char* name;
        SdCardFault fault;
        bool takes_block;
    } faults[] = {
        {"none", SdCardFault::None, false},
        {"missing", SdCardFault::Missing, false},
        {"no-emmc", SdCardFault::NoEmmc, false},
        {"no-cmd8", SdCardFault::NoCmd8, false},
        {"stuck-programming", SdCardFault::StuckProgramming, false},
        {"timeout", SdCardFault::TimeoutAt, true},
        {"crc", SdCardFault::CrcAt, true},
        {"slow", SdCardFault::Slow, true},
    };
    for (const auto& f : faults) {
        if (words.size() < 2 || words[1] != f.name)
            continue;
        uint32_t block = 0;
        if (f.takes_block ? (words.size() != 3 || !parse_block(words[2], &block))
                          : words.size() != 2)
            return {false, USAGE};
        if (f.fault == SdCardFault::Slow && (block < 1 || block > kSlowestFactor))
            return {false, "slow takes a factor of 1 to " + std::to_string(kSlowestFactor)};
        if (hold && f.fault == SdCardFault::None)
            return {false, USAGE};
        const std::string text = words.size() == 3 ? words[1] + " " + words[2] : words[1];
        if (!held_fault_path.empty()) {
            /* Kept for the next power-on, or dropped: a fault set without "hold" lasts until
             * the process restarts. */
            if (hold) {
                // Written beside the old file and then renamed over it, so the old line stays
                // until the new one is complete. Closing first brings out write errors, and a
                // failure returns before the card is changed.
                const std::string temporary = held_fault_path + ".new";
                std::ofstream out(temporary, std::ios::trunc);
                out << text << "\n";
                out.close();
                if (!out || rename(temporary.c_str(), held_fault_path.c_str()) != 0)
                    return {false, "cannot keep the fault in the data folder"};
            } else {
                unlink(held_fault_path.c_str());
            }
        }
        card->set_fault(f.fault, block);
        return {true, hold ? text + " (held across restarts)" : text};
    }
    return {false, USAGE};
}
