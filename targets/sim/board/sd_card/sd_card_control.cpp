#include "sd_card_control.h"

#include "sd_card.h"

#include <errno.h>
#include <stdlib.h>

namespace {

const char* const USAGE = "usage: sd_card [fault none|missing|no-emmc|no-cmd8|stuck-programming"
                          "|timeout <block>|crc <block> | damage table|bkp|ext]";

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
    default:
        return "none";
    }
}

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

bool parse_block(const std::string& text, uint32_t* block) {
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = strtoull(text.c_str(), &end, 0);
    if (errno || *end || value > UINT32_MAX)
        return false;
    *block = (uint32_t)value;
    return true;
}

} // namespace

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
    };
    for (const auto& f : faults) {
        if (args[1] != f.name)
            continue;
        uint32_t block = 0;
        if (f.takes_block ? (args.size() != 3 || !parse_block(args[2], &block)) : args.size() != 2)
            return {false, USAGE};
        card->set_fault(f.fault, block);
        return {true, args.size() == 3 ? args[1] + " " + args[2] : args[1]};
    }
    return {false, USAGE};
}
