// The control channel of a board with a directory, through the test client.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "sim/board.h"
#include "sim/control.h"
#include "support/sim_control.h"
#include "support/temp_dir.h"

namespace {

using sim::Board;

using fiptest::TempDir;

class ControlChannel : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use board_ without
    // checking it.
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        board_ = Board::open_dir(dir_.path());
        ASSERT_TRUE(board_->has_control());
    }

    // Declared before board_ and so destroyed after it: the board is gone before its directory
    // object is.
    TempDir dir_;
    std::unique_ptr<Board> board_;
};

TEST_F(ControlChannel, EepromCommandsReachTheModel)
{
    fiptest::SimControl ctl(dir_.path());
    EXPECT_EQ(ctl.call("eeprom peek 0 2"), "ok 0x5201 0x10b5");
    // One address followed by several values fills consecutive words, here 89 and 90.
    EXPECT_EQ(ctl.call("eeprom poke 89 0x0009 0x1403"), "ok");
    EXPECT_EQ(board_->eeprom().word(89), 9);
    EXPECT_EQ(board_->eeprom().word(90), 0x1403);

    EXPECT_EQ(ctl.call("eeprom fault"), "ok none");
    EXPECT_EQ(ctl.call("eeprom fault slow:40"), "ok");
    EXPECT_EQ(board_->eeprom().fault().kind, sim::EepromFault::slow);
    EXPECT_EQ(ctl.call("eeprom fault never-ready"), "ok");
    // ok() returns the reply without its leading "ok", where call() returns the whole line.
    EXPECT_EQ(ctl.ok("eeprom fault"), "never-ready");
    EXPECT_EQ(ctl.call("eeprom fault absent"), "ok");
    // An absent EEPROM also shows on the PLX side, as a cleared present bit in the control
    // register.
    EXPECT_EQ(board_->plx().peek(sim::plx_reg::kCntrl) & sim::cntrl::kPresent, 0u);
    EXPECT_EQ(ctl.ok("eeprom info"), "words=256 write_enabled=0 busy=0 programmed=0 fault=absent");
}

TEST_F(ControlChannel, FieldualPlxAndInterruptInputs)
{
    fiptest::SimControl ctl(dir_.path());
    EXPECT_EQ(ctl.call("fieldual status 0x2a"), "ok");
    // The log keeps accesses in order, with direction, offset and value: the write of 0xFF, then a
    // read that returns the status set above. Clearing it leaves that status alone.
    board_->fieldual().mmio_write(0x0C, 1, 0xFF);
    board_->fieldual().mmio_read(0x00, 1);
    EXPECT_EQ(ctl.call("fieldual log"), "ok w0c=ff r00=2a");
    EXPECT_EQ(ctl.call("fieldual clear"), "ok");
    EXPECT_EQ(ctl.call("fieldual log"), "ok");
    EXPECT_EQ(ctl.call("fieldual status"), "ok 0x2a");

    // The register does not keep every bit: 0xE59 reads back as 0x259, without bits 10 and 11
    // (0xC00). last-write still reports the raw value, which shows what a driver really wrote.
    board_->plx().mmio_write(sim::plx_reg::kIntcsr, 4, 0xE59);
    EXPECT_EQ(ctl.call("plx peek 0x4c"), "ok 0x00000259");
    EXPECT_EQ(ctl.call("plx last-write 0x4C"), "ok 0x00000e59");
    EXPECT_EQ(ctl.call("plx peek 0x48"), "ok " + sim::control_hex(sim::kind_card_conf(sim::BoardKind::standard), 8));
    EXPECT_EQ(ctl.call("plx poke 0x54 0x00800000"), "ok");
    EXPECT_EQ(board_->plx().mmio_read(sim::plx_reg::kGpioc, 4), 0x00800000u);

    EXPECT_EQ(ctl.call("intcsr"), "ok event=0 eoc=0 irq=0");
    EXPECT_EQ(ctl.call("intcsr eoc"), "ok");
    // The eoc input stays set after the command that raised it, and irq reports the resulting
    // interrupt.
    EXPECT_EQ(ctl.call("intcsr"), "ok event=0 eoc=1 irq=1");
    EXPECT_EQ(ctl.call("intcsr event 1"), "ok");
    EXPECT_TRUE(board_->plx().event_line());
    EXPECT_EQ(ctl.call("irq foreign pulse"), "ok");
}

TEST_F(ControlChannel, BadRequestsAnswerErr)
{
    fiptest::SimControl ctl(dir_.path());
    // Several entries sit just past a limit: 0x10000 does not fit a 16-bit word, 256 does not fit
    // a byte, and 0x4d falls inside the register at 0x4c.
    const char* bad[] = {
        "",
        "nosuchverb",
        "eeprom",
        "eeprom fault sometimes",
        "eeprom peek",
        "eeprom peek 0x",
        "eeprom poke 1",
        "eeprom poke 1 0x10000",
        "fieldual status 256",
        "plx peek 0x4d",
        "plx peek 0x58",
        "intcsr event maybe",
        "irq domestic on",
    };
    for (const char* line : bad) {
        const std::string reply = ctl.call(line);
        // The blank is part of the comparison, so a bare "err" without a reason fails.
        EXPECT_EQ(reply.compare(0, 4, "err "), 0) << "\"" << line << "\" gave \"" << reply << "\"";
    }
    EXPECT_EQ(ctl.call("eeprom peek 0"), "ok 0x5201") << "the connection survives errors";
    EXPECT_EQ(ctl.call("fipcode peek 0").compare(0, 2, "ok"), 0) << "the chip's verb is served too";
}

TEST_F(ControlChannel, SeveralClientsAtOnceAndARestartedBoard)
{
    std::vector<std::thread> threads;
    std::vector<std::string> replies(4);
    // replies has its full size before the first thread starts and each thread writes only its own
    // element, so no lock is needed. Only the last of the 50 answers is kept, and it is read after
    // the joins.
    for (size_t i = 0; i < replies.size(); ++i)
        threads.emplace_back([&, i] {
            fiptest::SimControl ctl(dir_.path());
            for (int k = 0; k < 50; ++k)
                replies[i] = ctl.call("eeprom peek 6");
        });
    for (std::thread& t : threads)
        t.join();
    for (const std::string& r : replies)
        EXPECT_EQ(r, "ok 0x5201");

    // This client is opened before the restart and used again after it, so it has to reach the new
    // socket by itself.
    fiptest::SimControl ctl(dir_.path());
    EXPECT_EQ(ctl.call("eeprom poke 6 0x7777"), "ok");
    // Without the reset, the assignment would open the new board while the old one still held the
    // directory.
    board_.reset();
    board_ = Board::open_dir(dir_.path());
    EXPECT_EQ(ctl.call("eeprom peek 6"), "ok 0x7777") << "a new socket, and the poke persisted";
}

TEST(ControlRegistry, VerbsAreAddedReplacedAndRemoved)
{
    sim::control_register("testverb",
                          [](const std::vector<std::string>& a) { return sim::control_ok(std::to_string(a.size())); });
    // The verb is not among the arguments and repeated blanks separate only once, which leaves a,
    // b and c.
    EXPECT_EQ(sim::control_dispatch("testverb a b  c"), "ok 3");
    // Registering a verb again replaces its handler. A ControlError becomes an err reply, with the
    // line break turned into a blank so the answer stays on one line.
    sim::control_register(
        "testverb", [](const std::vector<std::string>&) -> std::string { throw sim::ControlError("broken\nline"); });
    EXPECT_EQ(sim::control_dispatch("testverb"), "err broken line");
    sim::control_unregister("testverb");
    EXPECT_EQ(sim::control_dispatch("testverb"), "err unknown command testverb");

    EXPECT_EQ(sim::control_number("0x1F"), 31u);
    EXPECT_EQ(sim::control_number("4294967295"), 4294967295u);
    // One above the largest 32-bit value must throw rather than wrap to 0.
    EXPECT_THROW(sim::control_number("4294967296"), sim::ControlError);
    EXPECT_THROW(sim::control_number("-1"), sim::ControlError);
    // The second argument is the least number of digits: 0xAB is padded to 00ab.
    EXPECT_EQ(sim::control_hex(0xAB, 4), "0x00ab");
}

}  // namespace
