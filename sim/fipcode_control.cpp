// The "fipcode" verb of the sim's control channel: fault injection, memory
// peek and poke, and the chip's counters, for tests that drive the chip from
// another process.
#include <atomic>
#include <sstream>

#include "sim/control.h"
#include "sim/fipcode_chip.h"

namespace sim {

namespace {

constexpr const char* kVerb = "fipcode";
std::atomic<FipCodeChip*> g_owner{nullptr};

FipCmd cmd_arg(const std::vector<std::string>& args, size_t index)
{
    if (index >= args.size())
        throw ControlError("missing command name");
    FipCmd cmd;
    if (!fipcmd_from_name(args[index], &cmd))
        throw ControlError("unknown command " + args[index]);
    return cmd;
}

std::string hex_bytes(const std::vector<uint8_t>& bytes)
{
    std::ostringstream out;
    out << bytes.size();
    for (uint8_t b : bytes)
        out << ' ' << control_hex(b, 2);
    return out.str();
}

}  // namespace

void FipCodeChip::register_control()
{
    g_owner = this;
    control_register(kVerb, [this](const std::vector<std::string>& args) { return control(args); });
}

void FipCodeChip::unregister_control()
{
    FipCodeChip* self = this;
    if (g_owner.compare_exchange_strong(self, nullptr))
        control_unregister(kVerb);
}

// fipcode fault busy|end_stall|readback
// fipcode fault no_accept CMD | data_stall CMD AFTER | size CMD SIZE16 | status CMD VALUE | selftest CMD
// fipcode script CMD STATUS [B ...]  CMD answers STATUS and, with bit 7 clear, the bytes B
// fipcode clear                 drop every fault and script
// fipcode timer COUNT           count of the timer self-test
// fipcode peek ADDR [N]         N words from ADDR: "ok w w ..."
// fipcode poke ADDR VALUE...    words from ADDR
// fipcode count CMD             commands of that kind since the last reset_counters
// fipcode var_writes KEY        completed variable writes of that key
// fipcode last_var KEY          "ok N b b ..." the bytes of its last write
// fipcode msg_writes CHANNEL    completed message writes on that channel
// fipcode last                  "ok CMD ucom=.. key=.. uswitch=.. time=.. status=.. size16=.. in=N out=N
//                               complete=0|1 ended=0|1"
// fipcode last_in               "ok N b b ..." bytes the host sent in the last command
// fipcode log                   "ok N CMD ..." the commands started since reset_counters, oldest first (the last kHistory)
// fipcode protocol_errors       stray UFIFO accesses and UCOM writes
// fipcode ba                    "ok running program"
// fipcode reset_counters
// fipcode event CODE PARAM      posts an event into the event FIFO
// fipcode events                "ok N" events waiting in the FIFO
std::string FipCodeChip::control(const std::vector<std::string>& args)
{
    control_expect_args(args, 1, 3 + 300);
    const std::string& sub = args[0];
    if (sub == "fault") {
        control_expect_args(args, 2, 4);
        FipCodeFaults f = faults();
        const std::string& kind = args[1];
        if (kind == "busy") {
            f.busy = true;
        } else if (kind == "end_stall") {
            f.end_stall = true;
        } else if (kind == "readback") {
            f.readback = true;
        } else if (kind == "no_accept") {
            f.no_accept = true;
            f.no_accept_cmd = cmd_arg(args, 2);
        } else if (kind == "data_stall") {
            f.data_stall = true;
            f.data_stall_cmd = cmd_arg(args, 2);
            f.data_stall_after = static_cast<uint16_t>(control_arg(args, 3, 0xFFFF));
        } else if (kind == "size") {
            f.size = true;
            f.size_cmd = cmd_arg(args, 2);
            f.size16 = static_cast<uint16_t>(control_arg(args, 3, 0xFFFF));
        } else if (kind == "status") {
            f.status = true;
            f.status_cmd = cmd_arg(args, 2);
            f.status_value = static_cast<uint8_t>(control_arg(args, 3, 0xFF));
        } else if (kind == "selftest") {
            f.selftest_fail = true;
            f.selftest_cmd = cmd_arg(args, 2);
        } else {
            throw ControlError("unknown fault " + kind);
        }
        set_faults(f);
        return control_ok();
    }
    if (sub == "script") {
        control_expect_args(args, 3, 3 + 300);
        const FipCmd cmd = cmd_arg(args, 1);
        const uint8_t status = static_cast<uint8_t>(control_arg(args, 2, 0xFF));
        std::vector<uint8_t> data;
        for (size_t i = 3; i < args.size(); ++i)
            data.push_back(static_cast<uint8_t>(control_arg(args, i, 0xFF)));
        if (!script_answer(cmd, status, data))
            throw ControlError(args[1] + " delivers no bytes");
        return control_ok();
    }
    if (sub == "clear") {
        clear_faults();
        return control_ok();
    }
    if (sub == "timer") {
        set_timer_count(static_cast<uint16_t>(control_arg(args, 1, 0xFFFF)));
        return control_ok();
    }
    if (sub == "peek") {
        control_expect_args(args, 2, 3);
        const uint32_t address = static_cast<uint32_t>(control_arg(args, 1, kMemoryWords - 1));
        const uint32_t n = args.size() > 2 ? static_cast<uint32_t>(control_arg(args, 2, kMemoryWords)) : 1;
        if (address + n > kMemoryWords)
            throw ControlError("beyond the memory");
        std::ostringstream out;
        for (uint32_t i = 0; i < n; ++i)
            out << (i ? " " : "") << control_hex(peek(address + i), 4);
        return control_ok(out.str());
    }
    if (sub == "poke") {
        control_expect_args(args, 3, 2 + 64);
        const uint32_t address = static_cast<uint32_t>(control_arg(args, 1, kMemoryWords - 1));
        if (address + (args.size() - 2) > kMemoryWords)
            throw ControlError("beyond the memory");
        for (size_t i = 2; i < args.size(); ++i)
            poke(address + static_cast<uint32_t>(i - 2), static_cast<uint16_t>(control_arg(args, i, 0xFFFF)));
        return control_ok();
    }
    if (sub == "count") {
        control_expect_args(args, 2, 2);
        return control_ok(std::to_string(command_count(cmd_arg(args, 1))));
    }
    if (sub == "var_writes") {
        control_expect_args(args, 2, 2);
        return control_ok(std::to_string(var_write_count(static_cast<uint16_t>(control_arg(args, 1, 0xFFFF)))));
    }
    if (sub == "last_var") {
        control_expect_args(args, 2, 2);
        return control_ok(hex_bytes(last_var_write(static_cast<uint16_t>(control_arg(args, 1, 0xFFFF)))));
    }
    if (sub == "msg_writes") {
        control_expect_args(args, 2, 2);
        return control_ok(std::to_string(msg_write_count(static_cast<uint16_t>(control_arg(args, 1, 0xFFFF)))));
    }
    if (sub == "last" || sub == "last_in") {
        control_expect_args(args, 1, 1);
        const FipCmdRecord r = last_command();
        if (sub == "last_in")
            return control_ok(hex_bytes(r.bytes_in));
        std::ostringstream out;
        out << fipcmd_name(r.cmd) << " ucom=" << control_hex(r.ucom, 2) << " key=" << control_hex(r.key, 4)
            << " uswitch=" << control_hex(r.uswitch, 2) << " time=" << control_hex(r.time, 4)
            << " status=" << control_hex(r.status, 2) << " size16=" << r.size16 << " in=" << r.bytes_in.size()
            << " out=" << r.bytes_out << " complete=" << (r.data_complete ? 1 : 0) << " ended=" << (r.ended ? 1 : 0);
        return control_ok(out.str());
    }
    if (sub == "log") {
        control_expect_args(args, 1, 1);
        const std::vector<FipCmdRecord> commands = history();
        std::ostringstream out;
        out << commands.size();
        for (const FipCmdRecord& r : commands)
            out << ' ' << fipcmd_name(r.cmd);
        return control_ok(out.str());
    }
    if (sub == "protocol_errors") {
        control_expect_args(args, 1, 1);
        return control_ok(std::to_string(protocol_errors()));
    }
    if (sub == "ba") {
        control_expect_args(args, 1, 1);
        return control_ok(std::string(ba_running() ? "1 " : "0 ") + control_hex(ba_program(), 4));
    }
    if (sub == "event") {
        control_expect_args(args, 3, 3);
        post_event(static_cast<uint16_t>(control_arg(args, 1, 0xFFFF)),
                   static_cast<uint16_t>(control_arg(args, 2, 0xFFFF)));
        return control_ok();
    }
    if (sub == "events") {
        control_expect_args(args, 1, 1);
        return control_ok(std::to_string(pending_events()));
    }
    if (sub == "reset_counters") {
        control_expect_args(args, 1, 1);
        reset_counters();
        return control_ok();
    }
    throw ControlError("unknown fipcode request " + sub);
}

}  // namespace sim
