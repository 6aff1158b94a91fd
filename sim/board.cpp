/*
 * Assembles a simulated PCI board and connects its parts with callbacks: the chip drives the
 * bridge's event line, the bus port pulses its end-of-cycle input, and a bridge reset reaches back
 * into the chip. The finished parts are published as one PCI function whose windows point straight
 * at the part objects. When the board has a directory, text commands are registered as well, so
 * that another process can read state or cause faults while a driver runs. Parts must be built
 * before the callbacks that use them, and teardown stops the sources of calls before their targets
 * go.
 */
#include "sim/board.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "sim/bus_port.h"
#include "sim/control.h"
#include "sim/fipcode_chip.h"

namespace sim {

namespace {

// Shared by the boards of this process and atomic, so boards created on different threads still
// get different indexes. The index sets the interrupt source, the addresses and the bus number; a
// destroyed board does not give its index back.
std::atomic<uint32_t> g_next_index{0};

constexpr uint64_t kPhysBase = 0xF0000000ull;
// Must stay larger than the highest window offset below plus that window's size, or the windows of
// neighbouring boards would overlap.
constexpr uint64_t kPhysStride = 0x100000ull;  // per board
constexpr uint64_t kFullFip2Offset = 0x10000ull;
constexpr uint64_t kFieldualOffset = 0x20000ull;
// Board 0 raises its interrupt as source 0x100, board 1 as 0x101, so boards can share a line and
// still be told apart.
constexpr uint32_t kIrqSourceBase = 0x100;
constexpr uint8_t kCapPowerManagement = 0x01;
constexpr int kForeignPulseMs = 10;

// Whether the bridge can read words from the EEPROM: not from a part that is
// absent or never answers.
bool eeprom_loads(const Eeprom& e)
{
    // The other fault kinds, such as a slow part, still count as loading.
    const EepromFault f = e.fault().kind;
    return f != EepromFault::absent && f != EepromFault::silent;
}

// Matching is exact and case-sensitive. Other text raises an error instead of counting as false,
// so a mistyped command changes nothing.
bool parse_bool(const std::string& text)
{
    if (text == "1" || text == "on")
        return true;
    if (text == "0" || text == "off")
        return false;
    throw ControlError("expected 0/1 or on/off, not " + text);
}

// Registers are 32 bits wide, so the offset must be a multiple of 4: 0x08 passes, 0x0A leaves a
// remainder of 2 and is refused. plx_reg::kLast itself is still allowed.
uint32_t register_offset(const std::vector<std::string>& args, size_t index)
{
    const uint32_t off = static_cast<uint32_t>(control_arg(args, index));
    if (off % 4 != 0 || off > plx_reg::kLast)
        throw ControlError("no PLX register at " + control_hex(off));
    return off;
}

}  // namespace

std::unique_ptr<Board> Board::create(const BoardConfig& config, const std::string& dir)
{
    // The constructor is private, which rules out std::make_unique here.
    return std::unique_ptr<Board>(new Board(config, dir));
}

std::unique_ptr<Board> Board::open_dir(const std::string& dir)
{
    // An empty name must be refused here, because create() would take it as a request for a board
    // held in memory.
    if (dir.empty())
        throw std::runtime_error("no board directory given");
    // Comes before the settings are loaded, so that a new directory exists by the time board.conf
    // is looked for.
    make_directories(dir);
    return create(load_board_conf(dir), dir);
}

// Without a directory in the environment the result is a board with default settings, no EEPROM
// file and no control channel.
std::unique_ptr<Board> Board::from_environment()
{
    const std::string dir = board_dir_from_environment();
    return dir.empty() ? create() : open_dir(dir);
}

// The order of construction matters: the bridge takes a reference to the EEPROM and a callback
// into the chip, and the port takes the chip and a callback into the bridge. The callbacks hold
// plain pointers, which stay valid because the unique_ptr members are not replaced after this
// point.
Board::Board(const BoardConfig& config, const std::string& dir)
    : config_(config)
    , dir_(dir)
{
    index_ = g_next_index.fetch_add(1);
    irq_source_ = kIrqSourceBase + index_;
    if (!dir_.empty())
        make_directories(dir_);
    eeprom_ =
        std::make_unique<Eeprom>(default_eeprom_image(config_), dir_.empty() ? std::string() : dir_ + "/eeprom.bin");
    // Set before build_pci_function(), which looks at the fault to decide whether the subsystem
    // ids can be read.
    eeprom_->set_fault(config_.eeprom_fault);
    chip_ = std::make_unique<FipCodeChip>();
    fieldual_ = std::make_unique<Fieldual>();
    FipCodeChip* chip = chip_.get();
    plx_ = std::make_unique<Plx>(*eeprom_, config_.plx_window_size, config_.irq_line, irq_source_,
                                 [chip] { chip->board_reset(); });
    Plx* plx = plx_.get();
    // Closes the loop between the two parts: the chip existed before the bridge, so its event
    // output can be connected only now.
    chip_->set_event_line_sink([plx](bool active) { plx->set_event_line(active); });
    port_ = std::make_unique<BusPort>(*chip_, segment_from_environment(config_), [plx] { plx->pulse_end_of_cycle(); });
    build_pci_function();
    // Comes last because a command may arrive as soon as the channel listens, and the handlers use
    // the parts built above.
    if (!dir_.empty())
        start_control();
}

Board::~Board()
{
    control_.reset();  // no handler runs from here on
    // The port goes while the chip and the bridge it calls into still exist.
    port_.reset();
    // Members are destroyed in reverse order of declaration, so the bridge goes before the chip.
    // Without this the chip would be left with a sink that points at a destroyed bridge.
    chip_->set_event_line_sink(nullptr);
    for (const std::string& verb : verbs_)
        control_unregister(verb);
    // A board that was not put on the bus leaves the bus registrations alone.
    if (registered_)
        platform::pci_unregister_all();
    // Releases the level in case a command left it on; otherwise the line would stay raised by a
    // source that is gone.
    set_foreign_irq(false);
}

// Runs once, from the constructor, so later EEPROM pokes or fault changes through the control
// channel do not alter the subsystem ids stored here.
void Board::build_pci_function()
{
    pci_.vendor_id = kVendorId;
    pci_.device_id = kDeviceId;
    // the bridge takes its subsystem ids from the EEPROM at power-on
    if (eeprom_loads(*eeprom_)) {
        pci_.subsystem_id = eeprom_->word(eeprom_word::kSubsystemId);
        pci_.subsystem_vendor_id = eeprom_->word(eeprom_word::kSubsystemVendorId);
    }
    // The bus number sits in the high byte, with device and function 0. It runs from 1 to 255:
    // index 0 gives 0x0100, index 254 gives 0xFF00, and index 255 starts again at 0x0100.
    pci_.bdf = (1u + index_ % 255u) << 8;
    // For index 2 the base is 0xF0200000, which puts the chip at 0xF0210000 and the line chip at
    // 0xF0220000.
    const uint64_t base = kPhysBase + kPhysStride * index_;
    pci_.bars.clear();
    // The position in this list is the window number a driver sees, so the order must not change.
    // The entries hold plain pointers to parts that the board owns.
    pci_.bars.push_back({platform::BarKind::Memory, base, plx_->window_size(), plx_.get(), false});
    pci_.bars.push_back({platform::BarKind::Memory, base + kFullFip2Offset, kFullFip2WindowSize, chip_.get(), false});
    pci_.bars.push_back(
        {platform::BarKind::Memory, base + kFieldualOffset, fieldual_->window_size(), fieldual_.get(), false});
    pci_.irq_lines = {config_.irq_line};
    pci_.capability_ids = {kCapPowerManagement};
}

void Board::register_on_bus()
{
    platform::pci_register_function(&pci_);
    // Set after the call, so if registration throws, the destructor does not try to undo it.
    registered_ = true;
}

// The level is raised under a source id of its own, the board's id with the top bit set (0x100
// becomes 0x80000100), so it is not mistaken for the bridge's interrupt on the same line.
void Board::set_foreign_irq(bool active)
{
    platform::irq_set_level(config_.irq_line, foreign_irq_source(), active);
}

std::string Board::control_path() const
{
    return control_ ? control_->path() : std::string();
}

// ------------------------------------------------------------ control channel

void Board::start_control()
{
    // A failure here is reported but does not stop the board: it goes on without a channel and
    // has_control() stays false.
    try {
        // The verbs are registered before the server exists, so the first command to arrive
        // already finds its handler.
        register_commands();
        control_ = std::make_unique<ControlServer>(dir_ + "/control");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fip-sim: control channel unavailable: %s\n", e.what());
        for (const std::string& verb : verbs_)
            control_unregister(verb);
        // Emptied so that the destructor does not withdraw the same verbs a second time.
        verbs_.clear();
        // The chip lives on after this failure, so its own withdrawal would come too late and has
        // to be asked for here.
        chip_->unregister_control();
    }
}

// The handlers capture this, so the verbs must be withdrawn before the board is gone. A new verb
// needs an entry in verbs_ too, since both cleanup paths work from that list.
void Board::register_commands()
{
    control_register("eeprom", [this](const std::vector<std::string>& a) { return cmd_eeprom(a); });
    control_register("fieldual", [this](const std::vector<std::string>& a) { return cmd_fieldual(a); });
    control_register("plx", [this](const std::vector<std::string>& a) { return cmd_plx(a); });
    control_register("intcsr", [this](const std::vector<std::string>& a) { return cmd_intcsr(a); });
    control_register("irq", [this](const std::vector<std::string>& a) { return cmd_irq(a); });
    control_register("bus", [this](const std::vector<std::string>& a) { return cmd_bus(a); });
    verbs_ = {"eeprom", "fieldual", "plx", "intcsr", "irq", "bus"};
    chip_->register_control();  // the chip withdraws its verb itself
}

// eeprom fault [none|absent|silent|never-ready|slow:<ms>]
// eeprom peek <addr> [count]      eeprom poke <addr> <word>...      eeprom info
std::string Board::cmd_eeprom(const std::vector<std::string>& args)
{
    // This wide check ensures that args[0] exists; each request then narrows the range. The upper
    // limit of 97 serves poke: the request word, the address and up to 95 data words.
    control_expect_args(args, 1, 1 + 96);
    const std::string& sub = args[0];
    if (sub == "fault") {
        control_expect_args(args, 1, 2);
        if (args.size() == 1)
            return control_ok(eeprom_fault_text(eeprom_->fault()));
        // Parsed into a local first, so bad text leaves the present fault in force.
        EepromFaultSetting f;
        if (!eeprom_fault_parse(args[1], &f))
            throw ControlError("bad fault " + args[1]);
        eeprom_->set_fault(f);
        return control_ok();
    }
    if (sub == "peek") {
        control_expect_args(args, 2, 3);
        const unsigned addr = static_cast<unsigned>(control_arg(args, 1, 0xFFFF));
        // One word is read when no count is given; a count of 0 gives an empty answer.
        const unsigned count = args.size() > 2 ? static_cast<unsigned>(control_arg(args, 2, 256)) : 1;
        std::string out;
        for (unsigned i = 0; i < count; ++i)
            out += (i ? " " : "") + control_hex(eeprom_->word(addr + i), 4);
        return control_ok(out);
    }
    if (sub == "poke") {
        control_expect_args(args, 3, 1 + 96);
        const unsigned addr = static_cast<unsigned>(control_arg(args, 1, 0xFFFF));
        // Data starts at args[2], so that word goes to addr, args[3] to addr + 1, and so on.
        for (size_t i = 2; i < args.size(); ++i)
            eeprom_->set_word(addr + static_cast<unsigned>(i - 2), static_cast<uint16_t>(control_arg(args, i, 0xFFFF)));
        return control_ok();
    }
    if (sub == "info") {
        control_expect_args(args, 1, 1);
        return control_ok("words=" + std::to_string(eeprom_->size_words()) + " write_enabled=" +
                          std::to_string(eeprom_->write_enabled()) + " busy=" + std::to_string(eeprom_->busy()) +
                          " programmed=" + std::to_string(eeprom_->programmed_words()) +
                          " fault=" + eeprom_fault_text(eeprom_->fault()));
    }
    throw ControlError("eeprom: unknown request " + sub);
}

// fieldual status [value]      fieldual log      fieldual clear
std::string Board::cmd_fieldual(const std::vector<std::string>& args)
{
    control_expect_args(args, 1, 2);
    const std::string& sub = args[0];
    if (sub == "status") {
        if (args.size() == 1)
            return control_ok(control_hex(fieldual_->status(), 2));
        fieldual_->set_status(static_cast<uint8_t>(control_arg(args, 1, 0xFF)));
        return control_ok();
    }
    // Only status takes a value, so a second argument is refused for the requests below.
    control_expect_args(args, 1, 1);
    if (sub == "log")
        return control_ok(fieldual_->access_text());
    if (sub == "clear") {
        fieldual_->clear_accesses();
        return control_ok();
    }
    throw ControlError("fieldual: unknown request " + sub);
}

// plx peek <off>      plx last-write <off>      plx poke <off> <value>      plx counts
std::string Board::cmd_plx(const std::vector<std::string>& args)
{
    control_expect_args(args, 1, 3);
    const std::string& sub = args[0];
    if (sub == "peek") {
        control_expect_args(args, 2, 2);
        return control_ok(control_hex(plx_->peek(register_offset(args, 1)), 8));
    }
    if (sub == "last-write") {
        control_expect_args(args, 2, 2);
        return control_ok(control_hex(plx_->last_write(register_offset(args, 1)), 8));
    }
    // Goes through the bridge's poke() entry, the counterpart of peek(), with the same offset
    // check as the reads.
    if (sub == "poke") {
        control_expect_args(args, 3, 3);
        plx_->poke(register_offset(args, 1), static_cast<uint32_t>(control_arg(args, 2)));
        return control_ok();
    }
    if (sub == "counts") {
        control_expect_args(args, 1, 1);
        return control_ok("reloads=" + std::to_string(plx_->reload_count()) +
                          " resets=" + std::to_string(plx_->reset_count()));
    }
    throw ControlError("plx: unknown request " + sub);
}

// intcsr                      the inputs and the output: "event=0 eoc=0 irq=0"
// intcsr event <0|1>          the FIPCODE event line
// intcsr eoc                  one end-of-cycle pulse
std::string Board::cmd_intcsr(const std::vector<std::string>& args)
{
    control_expect_args(args, 0, 2);
    if (args.empty())
        return control_ok("event=" + std::to_string(plx_->event_line()) + " eoc=" +
                          std::to_string(plx_->end_of_cycle_latched()) + " irq=" + std::to_string(plx_->irq_active()));
    if (args[0] == "event") {
        control_expect_args(args, 2, 2);
        // This is the same input the chip drives through its sink, so the next change reported by
        // the chip replaces the level set here.
        plx_->set_event_line(parse_bool(args[1]));
        return control_ok();
    }
    if (args[0] == "eoc") {
        control_expect_args(args, 1, 1);
        // The same call the bus port makes at its end of cycle, so the bridge cannot tell the two
        // apart.
        plx_->pulse_end_of_cycle();
        return control_ok();
    }
    throw ControlError("intcsr: unknown request " + args[0]);
}

// irq foreign <on|off|pulse>  another device on the board's interrupt line (pulse: held 10 ms)
std::string Board::cmd_irq(const std::vector<std::string>& args)
{
    control_expect_args(args, 2, 2);
    if (args[0] != "foreign")
        throw ControlError("irq: unknown request " + args[0]);
    // Tested before parse_bool(), which would reject the word. The handler sleeps while the line
    // is held, so the answer comes after the level has dropped again.
    if (args[1] == "pulse") {
        // long enough for the line's handlers to run
        set_foreign_irq(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(kForeignPulseMs));
        set_foreign_irq(false);
    } else {
        set_foreign_irq(parse_bool(args[1]));
    }
    return control_ok();
}

namespace {

const char* ba_state_name(BaState state)
{
    switch (state) {
    case BaState::stopped:
        return "stopped";
    case BaState::starting:
        return "starting";
    case BaState::idle:
        return "idle";
    case BaState::active:
        return "active";
    }
    // Reached only by a value outside the enumerators. With no default label above, a compiler
    // that checks enum switches can point out a state added later.
    return "?";
}

}  // namespace

// bus                          "ok segment=NAME slot=N active=K epoch=E ba=STATE macrocycles=N"
// bus counters                 "ok entries=N dropped=N lost=N delivered=N messages=N full=N lagged=N
//                              corrupt=N segment_losses=N": lagged counts entries skipped because the
//                              station fell behind the ring, corrupt fields of the segment out of range
// bus pulses [n]               "ok t t ...": the last n (default all kept) end-of-cycle pulses, monotonic ns
// bus silence <on|off>         the station's transmitter
// bus noise <1|2> <on|off>     noise on a channel of the station
// bus drop <id> <n>            the next n answers of the identifier are dropped (the whole segment)
// bus inject <control> [b...]  a raw frame on the medium, sent now by this station
// bus inject_msg [b...]        a message transaction now, this station answering ID_MSG with the bytes
// bus drop_acks <n>            the next n acknowledgements of messages are dropped (the whole segment)
std::string Board::cmd_bus(const std::vector<std::string>& args)
{
    // The limit fits inject: the request word, the control byte and kFrameBytes data bytes.
    control_expect_args(args, 0, 2 + kFrameBytes);
    // The local shared_ptr keeps the segment alive until the command ends, even if the port lets
    // go of it meanwhile.
    const std::shared_ptr<Segment> seg = port_->segment();  // null while off the bus
    if (args.empty()) {
        // Both values are taken in one visit to the station, so they belong together.
        const auto [state, macrocycles] =
            chip_->with_station([](Station& s) { return std::make_pair(s.ba_state(), s.macrocycles()); });
        // Off the bus the answer has segment=-, active=-1 and epoch=0. A segment without a name
        // also shows as -, so active is what tells the two cases apart.
        return control_ok("segment=" + (!seg || seg->name().empty() ? std::string("-") : seg->name()) +
                          " slot=" + std::to_string(port_->slot()) +
                          " active=" + std::to_string(seg ? seg->active() : -1) +
                          " epoch=" + std::to_string(seg ? seg->epoch() : 0) + " ba=" + ba_state_name(state) +
                          " macrocycles=" + std::to_string(macrocycles));
    }
    const std::string& sub = args[0];
    if (sub == "counters") {
        control_expect_args(args, 1, 1);
        // Copies the station's counters in one visit; the last three figures of the answer come
        // from the port instead.
        const StationCounters c = chip_->with_station([](Station& s) { return s.counters(); });
        return control_ok("entries=" + std::to_string(c.entries) + " dropped=" + std::to_string(c.dropped) +
                          " lost=" + std::to_string(c.lost) + " delivered=" + std::to_string(c.delivered) +
                          " messages=" + std::to_string(c.messages) + " full=" + std::to_string(c.full) +
                          " lagged=" + std::to_string(port_->lagged()) +
                          " corrupt=" + std::to_string(port_->corrupt()) +
                          " segment_losses=" + std::to_string(port_->losses()));
    }
    if (sub == "pulses") {
        control_expect_args(args, 1, 2);
        const std::vector<int64_t> t = port_->end_of_cycle_pulses();
        // Limited to the number of pulses held, so the start index t.size() - n cannot go below
        // zero. With 5 held, a request for 2 prints entries 3 and 4, and a request for 9 prints
        // all 5.
        const size_t n =
            args.size() > 1 ? std::min<size_t>(control_arg(args, 1, BusPort::kPulsesKept), t.size()) : t.size();
        std::string out;
        for (size_t i = t.size() - n; i < t.size(); ++i)
            out += (out.empty() ? "" : " ") + std::to_string(t[i]);
        return control_ok(out);
    }
    if (sub == "silence") {
        control_expect_args(args, 2, 2);
        port_->set_transmitter_silenced(parse_bool(args[1]));
        return control_ok();
    }
    if (sub == "noise") {
        control_expect_args(args, 3, 3);
        const unsigned channel = static_cast<unsigned>(control_arg(args, 1, 2));
        if (channel < 1)
            throw ControlError("channel 1 or 2");
        // Read before either part is touched, so a bad word cannot leave the port and the line
        // chip with different settings.
        const bool on = parse_bool(args[2]);
        // The port counts channels from 0 and the line chip from 1: channel 2 is index 1 here and
        // 2 in the next call.
        port_->set_noise(channel - 1, on);
        fieldual_->set_noise(channel, on);
        return control_ok();
    }
    if (sub == "drop") {
        control_expect_args(args, 3, 3);
        // Pending drops are kept by the segment, not by this station, so there is nowhere to
        // record them while off the bus.
        if (!seg)
            throw ControlError("the station is off the bus");
        if (!seg->add_drop(static_cast<uint16_t>(control_arg(args, 1, 0xFFFF)),
                          static_cast<uint16_t>(control_arg(args, 2, 0xFFFF))))
            throw ControlError("too many identifiers with drops pending");
        return control_ok();
    }
    if (sub == "inject") {
        control_expect_args(args, 2, 2 + kFrameBytes);
        std::vector<uint8_t> data;
        for (size_t i = 2; i < args.size(); ++i)
            data.push_back(static_cast<uint8_t>(control_arg(args, i, 0xFF)));
        // By now each data byte has been parsed, and the control byte is parsed before the call is
        // made, so a bad argument means that no frame is sent.
        port_->inject(static_cast<uint8_t>(control_arg(args, 1, 0xFF)), data);
        return control_ok();
    }
    if (sub == "inject_msg") {
        std::vector<uint8_t> data;
        for (size_t i = 1; i < args.size(); ++i)
            data.push_back(static_cast<uint8_t>(control_arg(args, i, 0xFF)));
        // The general argument limit lets through one byte more than a frame holds, because this
        // request has no control byte. The port refuses that length by returning false, which
        // becomes an error here.
        if (!port_->inject_message(data))
            throw ControlError("a message frame holds at most " + std::to_string(kFrameBytes) + " bytes");
        return control_ok();
    }
    if (sub == "drop_acks") {
        control_expect_args(args, 2, 2);
        if (!seg)
            throw ControlError("the station is off the bus");
        // The count may use the full 32 bits, unlike the 16-bit count of drop.
        seg->set_ack_drops(static_cast<uint32_t>(control_arg(args, 1, 0xFFFFFFFF)));
        return control_ok();
    }
    throw ControlError("bus: unknown request " + sub);
}

}  // namespace sim
