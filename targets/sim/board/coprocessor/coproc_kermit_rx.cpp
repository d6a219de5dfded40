/*
 * Receives one file over Kermit, a byte at a time. feed() assembles a short or long packet and
 * verifies its checks; packet_done() then matches the packet against the expected number and the
 * session's stage, collecting file data on the way. Answers are appended to the caller's buffer,
 * not sent, so the caller must transmit and clear it. Damaged or unexpected packets are answered
 * with a NAK for the number still wanted.
 */
#include "coproc_kermit_rx.h"

namespace {

constexpr uint8_t kMark = 0x01;
constexpr uint8_t kEol = 0x0D;
constexpr uint8_t kQctl = '#';

uint8_t tochar(uint32_t x) {
    return (uint8_t)(x + 32);
}

// A byte below space wraps to a large value: 0x1F gives 255, which the length checks then refuse.
uint32_t unchar(uint8_t c) {
    return (uint32_t)(uint8_t)(c - 32);
}

} // namespace

// 94 is the largest value one printable character carries (94 + 32 is '~'), and 9024 the largest
// of two base-95 digits.
KermitRx::KermitRx(const KermitRxOptions& options) : options_(options) {
    if (options_.maxl > 94)
        options_.maxl = 94;
    if (options_.maxlx > 9024)
        options_.maxlx = 9024;
}

uint8_t KermitRx::check1(const uint8_t* data, size_t size) {
    uint32_t s = 0;
    for (size_t i = 0; i < size; i++)
        s += data[i];
    // Folds bits 6 and 7 into the low six. A sum of 197 gives 197 + 3 = 200, masked to 8, sent as
    // '('.
    return tochar((s + ((s & 192) >> 6)) & 63);
}

std::vector<uint8_t> KermitRx::packet(uint8_t seq, char type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> p(4 + data.size());
    p[0] = kMark;
    // The length counts sequence, type, data and check, hence the 3. An empty acknowledgement of
    // packet 0 is mark, "# Y>", carriage return. Data may be at most 91 bytes here; the longest
    // reply built below has 22.
    p[1] = tochar((uint32_t)data.size() + 3);
    p[2] = tochar(seq % 64);
    p[3] = (uint8_t)type;
    for (size_t i = 0; i < data.size(); i++)
        p[4 + i] = data[i];
    p.push_back(check1(p.data() + 1, p.size() - 1));
    p.push_back(kEol);
    return p;
}

std::vector<uint8_t> KermitRx::init_params() const {
    // 'N', '1' and the final space decline eighth-bit quoting, ask for one-character checks and
    // decline repeat counts, matching what decode() and feed() handle.
    std::vector<uint8_t> p = {
        tochar(options_.maxl), tochar(5), tochar(0), 0x40, tochar(kEol), kQctl, 'N', '1', tochar(0),
    };
    if (options_.long_ack) {
        /* Capabilities in two bytes (the first with its continuation bit), a window size, the
         * long-packet length and the further fields standard receivers append. */
        p.push_back(tochar(0x02 | 0x08 | 0x01));
        p.push_back(tochar(0x08));
        p.push_back(tochar(1));
        // 9024 becomes 94 and 94, sent as "~~".
        p.push_back(tochar(options_.maxlx / 95));
        p.push_back(tochar(options_.maxlx % 95));
        const uint8_t tail[] = {'0', '_', '_', '_', tochar(0), 'U', '8', tochar(0)};
        p.insert(p.end(), tail, tail + sizeof(tail));
    } else {
        p.push_back(tochar(0x02));
        p.push_back(tochar(0));
        p.push_back(tochar(options_.maxlx / 95));
        p.push_back(tochar(options_.maxlx % 95));
    }
    return p;
}

void KermitRx::answer(
    uint8_t seq, char type, const std::vector<uint8_t>& data, std::vector<uint8_t>& out
) {
    std::vector<uint8_t> p = packet(seq, type, data);
    // Kept for repeating after a duplicate; a NAK must not replace it.
    if (type == 'Y')
        last_ack_ = p;
    out.insert(out.end(), p.begin(), p.end());
}

void KermitRx::nak(std::vector<uint8_t>& out) {
    naks_++;
    answer(expected_seq_, 'N', {}, out);
}

bool KermitRx::decode(const std::vector<uint8_t>& field, std::vector<uint8_t>& plain) const {
    for (size_t i = 0; i < field.size(); i++) {
        uint8_t c = field[i];
        if (c != kQctl) {
            plain.push_back(c);
            continue;
        }
        if (++i >= field.size())
            return false;
        uint8_t n = field[i];
        uint8_t low = n & 0x7F;
        // Undoes control quoting: "#M" gives 0x0D, "#?" gives 0x7F and "##" a plain '#'. Bit 7
        // passes through unchanged.
        if ((low >= 0x40 && low <= 0x5F) || low == 0x3F)
            plain.push_back(n ^ 0x40);
        else
            plain.push_back(n);
    }
    return true;
}

void KermitRx::feed(uint8_t byte, std::vector<uint8_t>& out) {
    // Quoting keeps control bytes out of a packet's body, so a mark there means a new start. It
    // falls through to the Mark case below.
    if (byte == kMark && rx_ != Rx::Mark) {
        /* A new mark restarts a packet cut short. */
        errors_++;
        rx_ = Rx::Mark;
    }
    switch (rx_) {
    case Rx::Mark:
        if (byte == kMark) {
            header_.clear();
            field_.clear();
            rx_ = Rx::Len;
        }
        return;
    case Rx::Len: {
        header_.push_back(byte);
        uint32_t len = unchar(byte);
        // Zero announces a long packet whose length follows the type; 1 and 2 cannot hold
        // sequence, type and check.
        if (len == 0) {
            extended_ = true;
        } else if (len >= 3 && len <= options_.maxl) {
            extended_ = false;
            field_len_ = len - 3;
        } else {
            errors_++;
            nak(out);
            rx_ = Rx::Mark;
            return;
        }
        rx_ = Rx::Seq;
        return;
    }
    case Rx::Seq:
        header_.push_back(byte);
        seq_ = (uint8_t)(unchar(byte) & 63);
        rx_ = Rx::Type;
        return;
    case Rx::Type:
        header_.push_back(byte);
        type_ = (char)byte;
        if (extended_)
            rx_ = Rx::LenX1;
        else
            rx_ = field_len_ ? Rx::Data : Rx::Check;
        return;
    case Rx::LenX1:
        header_.push_back(byte);
        rx_ = Rx::LenX2;
        return;
    case Rx::LenX2: {
        header_.push_back(byte);
        rx_ = Rx::HCheck;
        return;
    }
    case Rx::HCheck: {
        // The long length counts data plus check: 1000 data bytes are sent as 1001, digits 10 and
        // 51.
        uint32_t total = unchar(header_[3]) * 95 + unchar(header_[4]);
        if (byte != check1(header_.data(), header_.size()) || total < 1 || total > options_.maxlx) {
            errors_++;
            nak(out);
            rx_ = Rx::Mark;
            return;
        }
        // Added after its own verification, because the packet's final check covers the header
        // check too.
        header_.push_back(byte);
        field_len_ = total - 1;
        rx_ = field_len_ ? Rx::Data : Rx::Check;
        return;
    }
    case Rx::Data:
        field_.push_back(byte);
        // Compared after the push, so a field length of zero must skip this state, as the
        // transitions above do.
        if (field_.size() == field_len_)
            rx_ = Rx::Check;
        return;
    case Rx::Check: {
        std::vector<uint8_t> covered = header_;
        covered.insert(covered.end(), field_.begin(), field_.end());
        // Set before the comparison, so either outcome waits for the next mark; the trailing
        // carriage return is ignored there.
        rx_ = Rx::Mark;
        if (byte != check1(covered.data(), covered.size())) {
            errors_++;
            nak(out);
            return;
        }
        packet_done(out);
        return;
    }
    }
}

void KermitRx::packet_done(std::vector<uint8_t>& out) {
    // Counts intact packets, including duplicates and those refused below, which is what the cut
    // fault measures.
    packets_++;
    if (options_.nak_all) {
        nak(out);
        return;
    }
    // Adding 63 modulo 64 steps back by one, so 0 is preceded by 63. Before the first init packet
    // there is no acknowledgement to repeat.
    if (state_ != KermitRxState::WaitInit && seq_ == (uint8_t)((expected_seq_ + 63) % 64)) {
        /* The sender missed our answer: say it again. */
        out.insert(out.end(), last_ack_.begin(), last_ack_.end());
        return;
    }
    if (state_ == KermitRxState::WaitInit && type_ == 'S') {
        // The sender may start at whatever number it likes; its init packet sets the count.
        expected_seq_ = seq_;
    }
    if (seq_ != expected_seq_ || state_ == KermitRxState::Done) {
        errors_++;
        nak(out);
        return;
    }
    bool ok = false;
    std::vector<uint8_t> reply;
    switch (state_) {
    case KermitRxState::WaitInit:
        ok = type_ == 'S';
        if (ok) {
            reply = init_params();
            state_ = KermitRxState::WaitFile;
        }
        break;
    case KermitRxState::WaitFile:
        ok = type_ == 'F';
        if (ok) {
            std::vector<uint8_t> name;
            ok = decode(field_, name);
            file_name_.assign(name.begin(), name.end());
            state_ = KermitRxState::Data;
        }
        break;
    case KermitRxState::Data:
        if (type_ == 'D') {
            ok = decode(field_, data_);
        } else if (type_ == 'Z') {
            ok = true;
            state_ = KermitRxState::WaitBreak;
        }
        break;
    // Accepts the closing 'B' alone, so a second file in the same session is refused.
    case KermitRxState::WaitBreak:
        ok = type_ == 'B';
        if (ok)
            state_ = KermitRxState::Done;
        break;
    case KermitRxState::Done:
        break;
    }
    if (!ok) {
        errors_++;
        nak(out);
        return;
    }
    // The state has already advanced, so the caller sees Done together with the final
    // acknowledgement in its buffer.
    answer(seq_, 'Y', reply, out);
    expected_seq_ = (uint8_t)((expected_seq_ + 1) % 64);
}
