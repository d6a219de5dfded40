/* The power source model's message layout against words worked out by hand from the bit fields,
 * and what the cable shows (VBUS, limit, listeners, the control command) without a sink. */

#include <gtest/gtest.h>

#include <sim_pd_message.h>
#include <sim_usb_source.h>
#include <usb_source_control.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// The initialiser follows the order type, data role, revision, power role, message id, object
// count, extended flag, so each row reads like the header from its low bits upwards.
struct HeaderCase {
    SimPdHeader fields;
    uint16_t word;
};

// The words come from the bit layout: type in 4-0, data role 5, revision 7-6, power role 8,
// message id 11-9, object count 14-12, extended 15. For 0x1A42 that gives type 2, both roles 0,
// revision bits 01, id 5 and one object.
TEST(SimPdMessage, HeaderFieldsAndWords) {
    const HeaderCase cases[] = {
        /* Source_Capabilities, DFP, 3.0, source, id 0, two objects */
        {{1, 1, SimPdRevision30, 1, 0, 2, false}, 0x21A1},
        /* GoodCRC from a UFP sink at 3.0, id 0 */
        {{1, 0, SimPdRevision30, 0, 0, 0, false}, 0x0081},
        /* Request from the sink at 2.0, id 5, one object */
        {{2, 0, SimPdRevision20, 0, 5, 1, false}, 0x1A42},
        /* PS_RDY from the source at 3.0, id 7 */
        {{6, 1, SimPdRevision30, 1, 7, 0, false}, 0x0FA6},
        /* an extended message, type 17, three data words */
        {{17, 1, SimPdRevision30, 1, 2, 3, true}, 0xB5B1},
    };
    for (const HeaderCase& c : cases) {
        // Encoder and decoder are each held against the handwritten word. A plain round trip would
        // also pass if both had the same field in the wrong place.
        EXPECT_EQ(sim_pd_header_encode(&c.fields), c.word) << std::hex << c.word;
        const SimPdHeader h = sim_pd_header_decode(c.word);
        EXPECT_EQ(h.type, c.fields.type);
        EXPECT_EQ(h.data_role, c.fields.data_role);
        EXPECT_EQ(h.revision, c.fields.revision);
        EXPECT_EQ(h.power_role, c.fields.power_role);
        EXPECT_EQ(h.message_id, c.fields.message_id);
        EXPECT_EQ(h.object_count, c.fields.object_count);
        EXPECT_EQ(h.extended, c.fields.extended);
    }
}

// Decoding turns wire units into millivolts and milliamps: 100 steps of 50 mV are 5000 mV, and 300
// steps of 10 mA are 3000 mA. A fixed supply reports its one voltage as both minimum and maximum,
// while a kind the model does not handle leaves both flags false and the numbers 0.
TEST(SimPdMessage, SourceObjects) {
    struct {
        uint32_t word;
        bool fixed, pps;
        uint32_t min_mv, max_mv, ma;
    } const cases[] = {
        /* fixed: 19-10 in 50 mV, 9-0 in 10 mA, bit 27 unconstrained */
        {(1u << 27) | (100u << 10) | 300u, true, false, 5000, 5000, 3000},
        {(180u << 10) | 200u, true, false, 9000, 9000, 2000},
        {(400u << 10) | 500u, true, false, 20000, 20000, 5000},
        /* programmable: 31-30 = 11, 24-17 max, 15-8 min in 100 mV, 6-0 in 50 mA */
        {(3u << 30) | (110u << 17) | (33u << 8) | 60u, false, true, 3300, 11000, 3000},
        /* a battery supply and an augmented kind other than programmable: neither */
        {(1u << 30) | (100u << 10) | 50u, false, false, 0, 0, 0},
        {(3u << 30) | (1u << 28) | (110u << 17), false, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const SimPdPdo p = sim_pd_pdo_decode(c.word);
        EXPECT_EQ(p.fixed, c.fixed) << std::hex << c.word;
        EXPECT_EQ(p.pps, c.pps) << std::hex << c.word;
        EXPECT_EQ(p.min_mv, c.min_mv) << std::hex << c.word;
        EXPECT_EQ(p.max_mv, c.max_mv) << std::hex << c.word;
        EXPECT_EQ(p.current_ma, c.ma) << std::hex << c.word;
    }
    // The builders must reproduce the table's words exactly. The indexes depend on the row order,
    // so a row inserted above the programmable one means changing them here too.
    EXPECT_EQ(sim_pd_pdo_fixed(5000, 3000, SIM_PD_PDO_FIXED_UNCONSTRAINED), cases[0].word);
    EXPECT_EQ(sim_pd_pdo_fixed(9000, 2000, 0), cases[1].word);
    EXPECT_EQ(sim_pd_pdo_pps(3300, 11000, 3000), cases[3].word);
}

TEST(SimPdMessage, RequestObjects) {
    /* fixed: position 1, comms and no suspend, 300 x 10 mA both */
    SimPdRdo r = sim_pd_rdo_decode(0x1304B12Cu, false);
    // Position sits in bits 30-28, so the leading hex digit 1 is the position and the 3 after it
    // is the two flags. The rest, 0x4B12C, is 300 << 10 plus 300: the operating and maximum
    // currents in 10 mA steps.
    EXPECT_EQ(r.position, 1);
    EXPECT_EQ(r.flags, SIM_PD_RDO_USB_COMMS | SIM_PD_RDO_NO_USB_SUSPEND);
    EXPECT_EQ(r.operating_ma, 3000u);
    EXPECT_EQ(r.max_ma, 3000u);
    /* programmable: position 2, 350 x 20 mV, 60 x 50 mA */
    r = sim_pd_rdo_decode(0x2302BC3Cu, true);
    // A request word does not say which layout it uses; that follows from the kind of source
    // object it points at, so the caller passes it as the second argument. Here 0x2BC3C is 350 <<
    // 9 plus 60, which the fixed layout would split into two unrelated currents.
    EXPECT_EQ(r.position, 2);
    EXPECT_EQ(r.output_mv, 7000u);
    EXPECT_EQ(r.operating_ma, 3000u);
}

// The frame is a two-byte header followed by four bytes per object, so two objects make 2 + 2 x 4
// = 10 bytes. Header 0x21A1 goes out as A1 21, low byte first.
TEST(SimPdMessage, BytesAreLittleEndianAndShortFramesFail) {
    SimPdMessage m{};
    m.header = {1, 1, SimPdRevision30, 1, 0, 2, false};
    m.objects[0] = 0x0801912Cu;
    m.objects[1] = 0x0002D0C8u;
    uint8_t bytes[32];
    ASSERT_EQ(sim_pd_message_encode(&m, bytes, sizeof(bytes)), 10u);
    const std::vector<uint8_t> want = {0xA1, 0x21, 0x2C, 0x91, 0x01, 0x08, 0xC8, 0xD0, 0x02, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 10), want);
    // One byte of room too few makes the encoder return 0 rather than a cut frame.
    EXPECT_EQ(sim_pd_message_encode(&m, bytes, 9), 0u);
    SimPdMessage back;
    ASSERT_TRUE(sim_pd_message_decode(bytes, 10, &back));
    EXPECT_EQ(back.objects[0], m.objects[0]);
    EXPECT_EQ(back.objects[1], m.objects[1]);
    // The header still announces two objects, so nine bytes cannot hold what it promises and
    // decoding fails.
    EXPECT_FALSE(sim_pd_message_decode(bytes, 9, &back));
}

// Atomic because listeners run on whichever thread made the change. It also has to outlive the
// tests: the interface has no call to remove a listener, so later plugs and pulls keep counting
// here.
std::atomic<int> notified{0};

void listener(void* ctx) {
    EXPECT_EQ(ctx, &notified);
    notified++;
}

// No sink answers here, so even the PD profiles stay at 5 V without a contract and the current
// limit is the Type-C advertisement alone. That is why the three PD profiles expect the same 3000
// mA and Rp level 3 as "typec3".
TEST(SimUsbSource, CableShowsVbusAndTheTypeCAdvertisement) {
    sim_usb_source_add_listener(listener, &notified);
    struct {
        const char* name;
        uint32_t limit_ma;
        uint8_t rp;
    } const cases[] = {
        {"typec1.5", 1500, 2},
        {"typec3", 3000, 3},
        {"5v", 3000, 3},
        {"5v9v", 3000, 3},
        {"pps", 3000, 3},
    };
    for (const auto& c : cases) {
        SimUsbSourceProfile profile;
        ASSERT_TRUE(sim_usb_source_profile_from_name(c.name, &profile));
        EXPECT_STREQ(sim_usb_source_profile_name(profile), c.name);
        // Reset for each profile, so the counts below are 1 after the plug and 2 after the pull.
        // Presence, voltage and limit change together and must still reach the listener as a
        // single call.
        notified = 0;
        sim_usb_source_plug(profile);
        EXPECT_EQ(notified.load(), 1) << c.name;
        EXPECT_TRUE(sim_usb_source_vbus_present());
        EXPECT_EQ(sim_usb_source_vbus_mv(), 5000u);
        EXPECT_EQ(sim_usb_source_current_limit_ma(), c.limit_ma) << c.name;
        SimUsbSourceStatus st;
        sim_usb_source_get_status(&st);
        EXPECT_EQ(st.rp_level, c.rp);
        EXPECT_FALSE(st.pd_contract);
        sim_usb_source_unplug();
        EXPECT_EQ(notified.load(), 2) << c.name;
        EXPECT_FALSE(sim_usb_source_vbus_present());
        EXPECT_EQ(sim_usb_source_vbus_mv(), 0u);
        EXPECT_EQ(sim_usb_source_current_limit_ma(), 0u);
    }
    SimUsbSourceProfile profile;
    EXPECT_FALSE(sim_usb_source_profile_from_name("12v", &profile));
}

// The rows run in order against one source and build on each other: "off" and the empty command
// expect a cable that is already out, and "revision 2" comes before "on pps" because it only
// counts from the next plug. Moving a row changes what the later ones should print.
TEST(SimUsbSource, ControlCommand) {
    struct {
        std::vector<std::string> args;
        bool ok;
        const char* text;
    } const cases[] = {
        {{"off"}, true, "off"},
        {{}, true, "off"},
        {{"on"}, true, "on 5v9v, PD 3.0, Rp 3, VBUS 5000 mV, limit 3000 mA, no contract"},
        {{"on", "typec1.5"}, true, "on typec1.5, Rp 2, VBUS 5000 mV, limit 1500 mA"},
        {{"on", "12v"}, false, "unknown profile: 12v (5v, 5v9v, pps, typec1.5, typec3)"},
        {{"revision", "2"}, true, "revision 2 from the next plug or hard reset"},
        {{"on", "pps"}, true, "on pps, PD 2.0, Rp 3, VBUS 5000 mV, limit 3000 mA, no contract"},
        {{"revision", "3"}, true, "revision 3 from the next plug or hard reset"},
        {{"answer", "maybe"}, false, nullptr},
        {{"answer", "reject"}, true, "answer reject"},
        {{"answer", "accept"}, true, "answer accept"},
        {{"off"}, true, "off"},
        {{"on", "5v", "extra"}, false, nullptr},
    };
    for (const auto& c : cases) {
        const ControlReply r = usb_source_control(c.args);
        EXPECT_EQ(r.ok, c.ok) << r.text;
        // A null text stands for the usage message; rfind with position 0 matches only at the
        // start, so the full wording is not repeated here.
        if (c.text)
            EXPECT_EQ(r.text, c.text);
        else
            EXPECT_EQ(r.text.rfind("usage: usb", 0), 0u) << r.text;
    }
    // The cable is out by now, yet the status still describes the last plug, which was "pps" at
    // revision 2. Only the fixed 5 V object is left of the two that profile offers at 3.0.
    SimUsbSourceStatus st;
    sim_usb_source_get_status(&st);
    EXPECT_EQ(st.pdo_count, 1u) << "a 2.0 source offers no programmable range";
}

// A missing file and an empty one both read as "". At most 255 bytes are returned, ample for the
// single state line.
std::string read_file(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return "";
    char buf[256] = "";
    const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    return std::string(buf, n);
}

void write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    // A failed ASSERT returns from this helper only, and it needs a function returning void; the
    // calling test carries on.
    ASSERT_TRUE(f);
    fputs(text.c_str(), f);
    fclose(f);
}

TEST(SimUsbSource, CableStateOutlivesARestartInTheDataFolder) {
    // mkdtemp replaces the X's in place, so it needs this writable buffer, and `dir` points into
    // it for the rest of the test.
    std::string dir_template = testing::TempDir() + "usb_source_XXXXXX";
    const char* dir = mkdtemp(dir_template.data());
    ASSERT_TRUE(dir);
    const std::string path = std::string(dir) + "/usb_source.txt";
    char error[128] = "";
    sim_usb_source_unplug();
    ASSERT_TRUE(sim_usb_source_start(dir, error, sizeof(error))) << error;
    EXPECT_FALSE(sim_usb_source_vbus_present()) << "no file: the cable stays out";

    // Set before the plug, as a revision only takes effect at the next one.
    sim_usb_source_set_revision(2);
    sim_usb_source_plug(SimUsbSourceProfilePps);
    // The file is read straight after the call, so the state must be on disk by the time plug
    // returns. The line pulled below keeps profile and settings and changes only "on" to "off".
    EXPECT_EQ(read_file(path), "on pps revision 2 cc 1 answer accept\n");
    sim_usb_source_unplug();
    EXPECT_EQ(read_file(path), "off pps revision 2 cc 1 answer accept\n");

    /* What a restarted simulator finds. */
    write_file(path, "on typec1.5 revision 3 cc 2 answer wait\n");
    // A second start in the same process plays the restart. The cable was pulled just before, so a
    // plugged state here can only come from the file.
    ASSERT_TRUE(sim_usb_source_start(dir, error, sizeof(error))) << error;
    SimUsbSourceStatus st;
    sim_usb_source_get_status(&st);
    EXPECT_TRUE(st.plugged);
    EXPECT_EQ(st.profile, SimUsbSourceProfileTypeC1A5);
    EXPECT_EQ(st.revision_major, 3);
    EXPECT_EQ(sim_usb_source_current_limit_ma(), 1500u);

    write_file(path, "on 12v revision 3 cc 1 answer accept\n");
    EXPECT_FALSE(sim_usb_source_start(dir, error, sizeof(error)));
    EXPECT_NE(std::string(error).find("not a cable state"), std::string::npos) << error;

    // The source is shared by the whole process, so the defaults are put back for whatever test
    // runs next. The file is removed after these calls, since state changes are stored in it and
    // rmdir needs an empty folder.
    sim_usb_source_unplug();
    sim_usb_source_set_revision(3);
    sim_usb_source_set_orientation(1, false);
    sim_usb_source_set_answer(SimUsbSourceAnswerAccept);
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
