#pragma once

/* The receiving side of Kermit as the co-processor's bootloader speaks it: normal and extended
 * packets, type-1 block checks, control-prefix decoding and sequence checks. Fed byte by byte;
 * every answer it wants on the wire is appended to `out`. Written from the protocol, apart from
 * the device's sender, so the two check each other. */

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum class KermitRxState : uint8_t {
    WaitInit = 0,  /* until a Send-Init */
    WaitFile = 1,  /* until a File header */
    Data = 2,      /* Data packets until EOF */
    WaitBreak = 3, /* after EOF */
    Done = 4,      /* Break acknowledged */
};

struct KermitRxOptions {
    uint32_t maxl = 94;    /* announced longest normal packet */
    uint32_t maxlx = 9024; /* announced longest extended packet */
    bool long_ack = false; /* a 22-byte Send-Init answer, as standard receivers give */
    bool nak_all = false;  /* every packet gets N */
};

class KermitRx {
public:
    explicit KermitRx(const KermitRxOptions& options = KermitRxOptions());
    /* One byte from the sender; answers appended to out. */
    void feed(uint8_t byte, std::vector<uint8_t>& out);

    KermitRxState state() const { return state_; }
    const std::vector<uint8_t>& data() const { return data_; }
    const std::string& file_name() const { return file_name_; }
    uint32_t packets() const { return packets_; }
    uint32_t naks() const { return naks_; }
    uint32_t errors() const { return errors_; }

    /* Building blocks, also for tests. */
    static uint8_t check1(const uint8_t* data, size_t size);
    static std::vector<uint8_t> packet(uint8_t seq, char type, const std::vector<uint8_t>& data);

private:
    enum class Rx : uint8_t { Mark, Len, Seq, Type, LenX1, LenX2, HCheck, Data, Check };
    void packet_done(std::vector<uint8_t>& out);
    void answer(uint8_t seq, char type, const std::vector<uint8_t>& data, std::vector<uint8_t>& out);
    void nak(std::vector<uint8_t>& out);
    std::vector<uint8_t> init_params() const;
    bool decode(const std::vector<uint8_t>& field, std::vector<uint8_t>& plain) const;

    KermitRxOptions options_;
    KermitRxState state_ = KermitRxState::WaitInit;
    Rx rx_ = Rx::Mark;
    std::vector<uint8_t> header_; /* LEN SEQ TYPE [LENX1 LENX2 HCHECK] as received */
    std::vector<uint8_t> field_;
    size_t field_len_ = 0;
    bool extended_ = false;
    uint8_t seq_ = 0;
    char type_ = 0;
    uint8_t expected_seq_ = 0;
    std::vector<uint8_t> last_ack_;
    std::vector<uint8_t> data_;
    std::string file_name_;
    uint32_t packets_ = 0;
    uint32_t naks_ = 0;
    uint32_t errors_ = 0;
};
