/* UCPD1 at register level against a recording far end: sink detectors and their events,
 * transmission through GPDMA1 with the CRC the wire carries, reception with receive errors and
 * overruns, and hard resets both ways. */

#include <gtest/gtest.h>

#include <sim_chip.h>
#include <sim_ucpd.h>
#include <stm32u5xx.h>

#include <string.h>

#include <mutex>
#include <vector>

namespace {

// Plays both ends of a USB Power Delivery link: the chip's side through UCPD1 registers and two
// GPDMA channels, the partner's side through the sim_ucpd calls. Frames the chip sends arrive in
// on_frame and are stored under a mutex; frames the partner sends are moved by DMA into rx_buffer.
// The fixture attaches the partner, clocks and enables the peripheral for SOP alone, and undoes
// this afterwards. Status flags stay set until cleared through ICR, so tests clear them between
// steps to know which step raised them.
struct Heard {
    uint32_t ordset;
    std::vector<uint8_t> bytes;
};

// Guards the two records below. The callbacks take it, so a test must not hold it while it makes
// the chip transmit.
std::mutex& mu = *new std::mutex;
std::vector<Heard>& heard = *new std::vector<Heard>;
int hard_resets_heard = 0;

// Copies the bytes, so the caller's pointer is not kept after the return. They include the four
// CRC bytes.
void on_frame(void*, uint32_t ordset, const uint8_t* bytes, size_t size) {
    std::lock_guard<std::mutex> lk(mu);
    heard.push_back({ordset, std::vector<uint8_t>(bytes, bytes + size)});
}

void on_hard_reset(void*) {
    std::lock_guard<std::mutex> lk(mu);
    hard_resets_heard++;
}

const SimUcpdFarEnd far_end = {on_frame, on_hard_reset};

// DMA address registers are 32 bits wide, so this holds only for objects below 4 GiB; the buffers
// are static data rather than heap memory for that reason.
uint32_t addr(const void* p) {
    return (uint32_t)(uintptr_t)p;
}

constexpr uint32_t kRxChannel = 4, kTxChannel = 5;
uint8_t rx_buffer[32];
uint8_t tx_buffer[32];

// Must run before each reception that is to land in rx_buffer. The block of 32 bytes is longer
// than the 10-byte frames used here, so a channel is left part way through; the reset lets the
// next frame start at the beginning of the buffer again. Enabling comes last, once the addresses
// and size are in place.
void arm_rx() {
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(kRxChannel);
    WRITE_REG(ch->CCR, DMA_CCR_RESET);
    memset(rx_buffer, 0, sizeof(rx_buffer));
    WRITE_REG(ch->CTR1, DMA_CTR1_DINC);
    WRITE_REG(ch->CTR2, GPDMA1_REQUEST_UCPD1_RX << DMA_CTR2_REQSEL_Pos);
    WRITE_REG(ch->CBR1, sizeof(rx_buffer));
    WRITE_REG(ch->CSAR, addr(&UCPD1->RXDR));
    WRITE_REG(ch->CDAR, addr(rx_buffer));
    WRITE_REG(ch->CCR, DMA_CCR_EN);
}

// The payload must fit the 32 bytes of tx_buffer. The channel is enabled before TXSEND, so data is
// ready when the transmitter asks for it. TX_PAYSZR counts the payload without the CRC, which the
// peripheral adds. Both waits come before the return so that callers can check flags and heard
// frames straight away.
void send(const std::vector<uint8_t>& payload) {
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(kTxChannel);
    WRITE_REG(ch->CCR, DMA_CCR_RESET);
    memcpy(tx_buffer, payload.data(), payload.size());
    WRITE_REG(ch->CTR1, DMA_CTR1_SINC);
    WRITE_REG(ch->CTR2, (GPDMA1_REQUEST_UCPD1_TX << DMA_CTR2_REQSEL_Pos) | DMA_CTR2_DREQ);
    WRITE_REG(ch->CBR1, payload.size());
    WRITE_REG(ch->CSAR, addr(tx_buffer));
    WRITE_REG(ch->CDAR, addr(&UCPD1->TXDR));
    WRITE_REG(ch->CCR, DMA_CCR_EN);
    WRITE_REG(UCPD1->TX_ORDSETR, UCPD_ORDSET_SOP);
    WRITE_REG(UCPD1->TX_PAYSZR, payload.size());
    SET_BIT(UCPD1->CR, UCPD_CR_TXSEND);
    sim_gpdma_wait_idle(1000);
    sim_ucpd_wait_idle(1000);
}

std::vector<uint8_t> with_crc(std::vector<uint8_t> payload) {
    const uint32_t crc = sim_ucpd_crc32(payload.data(), payload.size());
    // Lowest byte first: a CRC of 0xCBF43926 is appended as 26 39 F4 CB.
    for (int i = 0; i < 4; i++)
        payload.push_back((uint8_t)(crc >> (8 * i)));
    return payload;
}

// Returns the field shifted down to bit 0, ready to compare with the UCPD_VSTATE values. Any
// number other than 1 selects CC2.
uint8_t vstate(unsigned line) {
    const uint32_t sr = READ_REG(UCPD1->SR);
    return line == 1 ? (sr & UCPD_SR_TYPEC_VSTATE_CC1) >> UCPD_SR_TYPEC_VSTATE_CC1_Pos
                     : (sr & UCPD_SR_TYPEC_VSTATE_CC2) >> UCPD_SR_TYPEC_VSTATE_CC2_Pos;
}

class Ucpd : public testing::Test {
  protected:
    void SetUp() override {
        sim_ucpd_attach_far_end(&far_end, nullptr);
        // Bit 23 stands for UCPD1 in both registers: it is taken out of reset, then given its
        // clock, before its own registers are written.
        CLEAR_BIT(RCC->APB1RSTR2, 1u << 23);
        SET_BIT(RCC->APB1ENR2, 1u << 23);
        sim_ucpd_set_cc(0, 0);
        // Only SOP is enabled for reception, so other ordered sets and hard resets go undetected
        // until a test adds them.
        WRITE_REG(UCPD1->CFG1, UCPD_RXORDSETEN_SOP | UCPD_CFG1_RXDMAEN | UCPD_CFG1_TXDMAEN);
        SET_BIT(UCPD1->CFG1, UCPD_CFG1_UCPDEN);
        // The records are emptied last, so nothing the setup itself causes is counted.
        std::lock_guard<std::mutex> lk(mu);
        heard.clear();
        hard_resets_heard = 0;
    }
    void TearDown() override {
        /* Off with the gate: everything back to reset. */
        CLEAR_BIT(RCC->APB1ENR2, 1u << 23);
        sim_ucpd_attach_far_end(nullptr, nullptr);
    }
};

TEST(UcpdCrc, IsTheEthernetCrc32) {
    const char* check = "123456789";
    // The published check value of this CRC for the nine digits. Empty input gives 0, and a null
    // pointer is accepted with size 0.
    EXPECT_EQ(sim_ucpd_crc32((const uint8_t*)check, 9), 0xCBF43926u);
    EXPECT_EQ(sim_ucpd_crc32(nullptr, 0), 0u);
}

TEST_F(Ucpd, SinkDetectorsReportLineStatesAndChangesWhileEnabled) {
    WRITE_REG(UCPD1->CR, UCPD_CR_ANAMODE | UCPD_CR_CCENABLE_CC1 | UCPD_CR_CCENABLE_CC2);
    /* The first sample after enabling is an event on both lines. */
    EXPECT_EQ(
        READ_REG(UCPD1->SR) & (UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2),
        UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2
    );
    WRITE_REG(UCPD1->ICR, UCPD_ICR_TYPECEVT1CF | UCPD_ICR_TYPECEVT2CF);
    EXPECT_EQ(READ_REG(UCPD1->SR) & (UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2), 0u);

    // Only CC2 changes, so only its event may rise, and CC1 must keep reading 0.
    sim_ucpd_set_cc(0, UCPD_VSTATE_SNK_1A5);
    EXPECT_EQ(READ_REG(UCPD1->SR) & (UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2), UCPD_SR_TYPECEVT2);
    EXPECT_EQ(vstate(1), 0u);
    EXPECT_EQ(vstate(2), UCPD_VSTATE_SNK_1A5);
    WRITE_REG(UCPD1->ICR, UCPD_ICR_TYPECEVT2CF);

    /* Detectors off: a change waits until they run again. */
    SET_BIT(UCPD1->CR, UCPD_CR_CC1TCDIS | UCPD_CR_CC2TCDIS);
    sim_ucpd_set_cc(0, UCPD_VSTATE_SNK_3A0);
    EXPECT_EQ(READ_REG(UCPD1->SR) & UCPD_SR_TYPECEVT2, 0u);
    // With the detectors off, SR keeps the last sampled state. Turning them on compares that state
    // with the line, and the difference raises the event.
    EXPECT_EQ(vstate(2), UCPD_VSTATE_SNK_1A5);
    CLEAR_BIT(UCPD1->CR, UCPD_CR_CC1TCDIS | UCPD_CR_CC2TCDIS);
    EXPECT_EQ(READ_REG(UCPD1->SR) & UCPD_SR_TYPECEVT2, UCPD_SR_TYPECEVT2);
    EXPECT_EQ(vstate(2), UCPD_VSTATE_SNK_3A0);
    WRITE_REG(UCPD1->ICR, UCPD_ICR_TYPECEVT2CF);
    /* No change, no event. */
    SET_BIT(UCPD1->CR, UCPD_CR_CC1TCDIS | UCPD_CR_CC2TCDIS);
    // Unlike the very first enabling, this one has an earlier sample to compare with, and it is
    // equal.
    CLEAR_BIT(UCPD1->CR, UCPD_CR_CC1TCDIS | UCPD_CR_CC2TCDIS);
    EXPECT_EQ(READ_REG(UCPD1->SR) & (UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2), 0u);
}

TEST_F(Ucpd, TransmissionReachesTheFarEndWithItsCrcOnlyOnAConnectedLine) {
    WRITE_REG(UCPD1->CR, UCPD_CR_ANAMODE | UCPD_CR_CCENABLE_CC1 | UCPD_CR_CCENABLE_CC2);
    // Both CC lines are open here. The transmitter still reports the message as sent, since it
    // cannot tell that no one is listening.
    send({0x41, 0x00});
    EXPECT_TRUE(READ_REG(UCPD1->SR) & UCPD_SR_TXMSGSENT) << "sent, into an open line";
    WRITE_REG(UCPD1->ICR, UCPD_ICR_TXMSGSENTCF);
    {
        // The inner scope releases the mutex before the next send; on_frame locks it too, and
        // holding it would deadlock.
        std::lock_guard<std::mutex> lk(mu);
        EXPECT_TRUE(heard.empty());
    }
    sim_ucpd_set_cc(0, 3);
    // The partner is on CC2 only, so the transmitter has to be switched to that line.
    SET_BIT(UCPD1->CR, UCPD_CR_PHYCCSEL);
    const std::vector<uint8_t> payload = {0x42, 0x10, 0x2C, 0xB1, 0x04, 0x13};
    send(payload);
    EXPECT_TRUE(READ_REG(UCPD1->SR) & UCPD_SR_TXMSGSENT);
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].ordset, (uint32_t)UCPD_ORDSET_SOP);
    // Checks the header's constant against its number, so a wrong constant cannot pass by being
    // wrong on both sides.
    EXPECT_EQ(heard[0].ordset, 0x8E318u);
    EXPECT_EQ(heard[0].bytes, with_crc(payload));
}

TEST_F(Ucpd, ReceptionThroughDmaWithPayloadSizeAndErrors) {
    // The partner sits on CC1, which is the receiver's line while PHYCCSEL is 0.
    sim_ucpd_set_cc(3, 0);
    WRITE_REG(
        UCPD1->CR, UCPD_CR_ANAMODE | UCPD_CR_CCENABLE_CC1 | UCPD_CR_CCENABLE_CC2 | UCPD_CR_PHYRXEN
    );
    WRITE_REG(UCPD1->ICR, 0xFFFFFFFFu);
    const std::vector<uint8_t> payload = {0xA1, 0x11, 0x2C, 0x91, 0x01, 0x08};
    arm_rx();
    // Ten bytes are six of payload and four of CRC. The temporary vector lives until the call has
    // returned.
    ASSERT_EQ(
        sim_ucpd_far_end_send(UCPD_ORDSET_SOP, with_crc(payload).data(), 10), SimUcpdRx::Received
    );
    uint32_t sr = READ_REG(UCPD1->SR);
    EXPECT_TRUE(sr & UCPD_SR_RXORDDET);
    EXPECT_TRUE(sr & UCPD_SR_RXMSGEND);
    EXPECT_FALSE(sr & UCPD_SR_RXERR);
    EXPECT_EQ(READ_REG(UCPD1->RX_ORDSETR) & UCPD_RX_ORDSETR_RXORDSET, UCPD_RX_ORDSET_SOP);
    // The size register leaves out the CRC: 6, not 10.
    EXPECT_EQ(READ_REG(UCPD1->RX_PAYSZR), payload.size());
    EXPECT_EQ(std::vector<uint8_t>(rx_buffer, rx_buffer + 6), payload);
    WRITE_REG(UCPD1->ICR, 0xFFFFFFFFu);

    /* A flipped bit: received, flagged. */
    std::vector<uint8_t> bad = with_crc(payload);
    // Turns 0x91 into 0x95 while the CRC still belongs to the old bytes. The message runs to its
    // end, so RXMSGEND and RXERR appear together.
    bad[3] ^= 0x04;
    arm_rx();
    EXPECT_EQ(sim_ucpd_far_end_send(UCPD_ORDSET_SOP, bad.data(), bad.size()), SimUcpdRx::CrcError);
    sr = READ_REG(UCPD1->SR);
    EXPECT_TRUE((sr & UCPD_SR_RXMSGEND) && (sr & UCPD_SR_RXERR));
    WRITE_REG(UCPD1->ICR, 0xFFFFFFFFu);

    /* Nobody reads the receive register: the second byte overruns. */
    WRITE_REG(GPDMA1_Channel(kRxChannel)->CCR, DMA_CCR_RESET);
    // With the channel reset, the first byte stays in RXDR and the second finds it still full.
    EXPECT_EQ(
        sim_ucpd_far_end_send(UCPD_ORDSET_SOP, with_crc(payload).data(), 10), SimUcpdRx::Overrun
    );
    sr = READ_REG(UCPD1->SR);
    EXPECT_TRUE(sr & UCPD_SR_RXOVR);
    EXPECT_TRUE(sr & UCPD_SR_RXERR);
    (void)READ_REG(UCPD1->RXDR);
    // The read of RXDR took out the byte left there; with the flags cleared too, the overrun does
    // not carry into the next cases.
    WRITE_REG(UCPD1->ICR, 0xFFFFFFFFu);

    /* Ordered sets the receiver is not set for, or the other line, are not heard. */
    arm_rx();
    EXPECT_EQ(
        sim_ucpd_far_end_send(UCPD_ORDSET_SOP1, with_crc(payload).data(), 10), SimUcpdRx::NotHeard
    );
    SET_BIT(UCPD1->CR, UCPD_CR_PHYCCSEL);
    EXPECT_EQ(
        sim_ucpd_far_end_send(UCPD_ORDSET_SOP, with_crc(payload).data(), 10), SimUcpdRx::NotHeard
    );
    // The line is CC1 again, so the disabled receiver is the one remaining reason for not hearing
    // the frame.
    CLEAR_BIT(UCPD1->CR, UCPD_CR_PHYCCSEL | UCPD_CR_PHYRXEN);
    EXPECT_EQ(
        sim_ucpd_far_end_send(UCPD_ORDSET_SOP, with_crc(payload).data(), 10), SimUcpdRx::NotHeard
    );
}

TEST_F(Ucpd, HardResetsBothWays) {
    sim_ucpd_set_cc(3, 0);
    WRITE_REG(UCPD1->CR, UCPD_CR_ANAMODE | UCPD_CR_CCENABLE_CC1 | UCPD_CR_PHYRXEN);
    WRITE_REG(UCPD1->ICR, 0xFFFFFFFFu);
    /* Not enabled in RXORDSETEN: not detected. */
    EXPECT_FALSE(sim_ucpd_far_end_hard_reset());
    // Adds the hard reset to the sets already enabled; the same call from the partner is now
    // detected.
    SET_BIT(UCPD1->CFG1, UCPD_RXORDSETEN_HARDRST);
    EXPECT_TRUE(sim_ucpd_far_end_hard_reset());
    EXPECT_TRUE(READ_REG(UCPD1->SR) & UCPD_SR_RXHRSTDET);
    WRITE_REG(UCPD1->ICR, UCPD_ICR_RXHRSTDETCF);

    SET_BIT(UCPD1->CR, UCPD_CR_TXHRST);
    EXPECT_TRUE(READ_REG(UCPD1->SR) & UCPD_SR_HRSTSENT);
    EXPECT_FALSE(READ_REG(UCPD1->CR) & UCPD_CR_TXHRST) << "the request bit clears itself";
    // Locked only after the request, because on_hard_reset takes the same mutex. The count is 1:
    // resets sent by the partner are not recorded here.
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(hard_resets_heard, 1);
}

} // namespace
