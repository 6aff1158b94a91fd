// Status codes of the library. Each code has one name, status::<its text in
// snake_case>, defined once below with its unit and its text.
#ifndef VARNEX_STATUS_H
#define VARNEX_STATUS_H

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace status {

// Unit that owns a code, as its name appears in the code's text.
enum class Unit { KelDeviceAccess, FipCodeInstall, FipCodeAccess, ParseConfile, VarnexMemMng, Varnex, FipCode };

// The unit is turned into its name by a plain switch, so the function can run in constant
// expressions and needs no table kept in the order of the enum. The result points to a string
// literal, which lives as long as the program and must not be freed.
constexpr const char* unit_name(Unit unit)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a unit is added to the enum.
    switch (unit) {
    case Unit::KelDeviceAccess:
        return "KelDeviceAccess";
    case Unit::FipCodeInstall:
        return "FipCodeInstall";
    case Unit::FipCodeAccess:
        return "FipCodeAccess";
    case Unit::ParseConfile:
        return "ParseConfile";
    case Unit::VarnexMemMng:
        return "VarnexMemMng";
    case Unit::Varnex:
        return "Varnex";
    case Unit::FipCode:
        return "FipCode";
    }
    // Reached only when the argument holds a number that is not one of the enumerators, for
    // instance after a cast. The caller still gets a valid string and never a null pointer.
    return "";
}

// A code with a text; it converts to the 32-bit value that functions return
// (a lambda returning both a Code and a uint32_t declares `-> uint32_t`).
struct Code {
    // The complete code, including the high digits that set the library's codes (0x3...) apart
    // from the microcode's (0x6...). Callers compare this number, and the order of rows is checked
    // on it.
    uint32_t value;
    // Stored with the code because the number does not give it simply: 0x30003000, 0x30004000 and
    // 0x30005000 all belong to FipCodeAccess, and Varnex owns both 0x30008000 and 0x30009017.
    Unit unit;
    // Points to a string literal in every definition below, so a Code can be copied freely and the
    // copies share the same text without any ownership.
    const char* text;

    // Left implicit so that a function returning uint32_t can write `return
    // status::invalid_access_rights;` and hand out 0x30008008. The conversion drops the unit and
    // the text; getting them back from a number takes a search of rows by value.
    constexpr operator uint32_t() const { return value; }
};

// KelDeviceAccess
inline constexpr Code cannot_locally_open_driver{0x30000000U, Unit::KelDeviceAccess, "Cannot locally open driver."};
// Being inline, the constants can sit in a header included by many source files and still be one
// object each in the program. Values are part of what callers see, so a new code takes a free
// number rather than shifting its neighbours.
inline constexpr Code invalid_driver_handle{0x30000001U, Unit::KelDeviceAccess, "Invalid driver handle."};
inline constexpr Code cannot_open_driver{0x30000002U, Unit::KelDeviceAccess, "Cannot open driver."};
inline constexpr Code cannot_close_driver{0x30000003U, Unit::KelDeviceAccess, "Cannot close driver."};
// Going by its text, this status leaves the driver open: a caller must not treat the handle as
// released after receiving it.
inline constexpr Code driver_handle_in_tls{0x30000004U, Unit::KelDeviceAccess,
                                           "Driver handle is stored in TLS, therefore driver hasn't been closed."};
inline constexpr Code driver_already_in_use{0x30000005U, Unit::KelDeviceAccess, "Driver is already in used."};
inline constexpr Code invalid_range_address{0x30000006U, Unit::KelDeviceAccess, "Invalid range address."};
inline constexpr Code invalid_read_range{0x30000007U, Unit::KelDeviceAccess, "Invalid read range."};
inline constexpr Code data_not_entirely_written{0x30000008U, Unit::KelDeviceAccess, "Data not entirely written."};
inline constexpr Code invalid_subsystem_id{0x30000009U, Unit::KelDeviceAccess, "Invalid SubSystem ID."};
// The numbers count in hexadecimal, so 0x30000009 is followed by 0x3000000A. Writing 0x30000010
// here would move the code by six places and, once the later codes followed suit, would still pass
// the order check.
inline constexpr Code invalid_fip_speed{0x3000000AU, Unit::KelDeviceAccess, "Invalid FIP speed."};
inline constexpr Code invalid_fip_impedance{0x3000000BU, Unit::KelDeviceAccess, "Invalid FIP impedance."};
inline constexpr Code ioctl_call_error{0x3000000CU, Unit::KelDeviceAccess, "Error in IOCTL call."};
// The next group starts at 0x30002000. A code appended to this one has to stay below that value,
// or its row could not stand with its group in the ascending table.
inline constexpr Code invalid_ioctl_output{0x3000000DU, Unit::KelDeviceAccess,
                                           "Invalid output parameter after IOCTL call."};

// FipCodeInstall
inline constexpr Code periodic_channel_unknown{0x30002000U, Unit::FipCodeInstall,
                                               "Periodic channel unknown during frame descriptors table creation."};
inline constexpr Code variable_length_error{0x30002001U, Unit::FipCodeInstall,
                                            "Variable length error during variable descriptors table creation."};
inline constexpr Code refresh_type_unknown{0x30002002U, Unit::FipCodeInstall,
                                           "Refresh type unknown during variable descriptors table creation."};
inline constexpr Code variable_type_unknown{0x30002003U, Unit::FipCodeInstall,
                                            "Variable type unknown during variable descriptors table creation."};
inline constexpr Code fullfip_access_error{0x30002004U, Unit::FipCodeInstall, "FullFIP access error."};
inline constexpr Code wrong_ba_file_format{0x30002005U, Unit::FipCodeInstall, "Wrong bus arbitrator file format."};
inline constexpr Code unknown_ba_instruction{0x30002006U, Unit::FipCodeInstall, "Unknown bus arbitrator instruction."};
inline constexpr Code cannot_open_fipcode_file{0x30002007U, Unit::FipCodeInstall, "Cannot open fipcode file."};
inline constexpr Code fipcode_check_failed{0x30002008U, Unit::FipCodeInstall, "Fipcode checking failed."};
inline constexpr Code illegal_ba_parameter{0x30002009U, Unit::FipCodeInstall, "Illegal bus arbitrator parameter."};
inline constexpr Code too_many_frame_descriptors{0x3000200AU, Unit::FipCodeInstall, "Too many frame descriptors."};
// Running out of memory has no single value. This code and those for the FIFO and the bus
// arbitrators say what could not be allocated, while the bare no_memory below says only that
// something could not.
inline constexpr Code no_memory_for_configuration{0x3000200BU, Unit::FipCodeInstall,
                                                  "Not enough memory for configuration."};
inline constexpr Code too_many_variable_descriptors{0x3000200CU, Unit::FipCodeInstall,
                                                    "Too many variable descriptors."};
inline constexpr Code wrong_frame_type{0x3000200DU, Unit::FipCodeInstall, "Wrong frame type in configuration file."};
inline constexpr Code no_memory_for_message_fifo{0x3000200EU, Unit::FipCodeInstall,
                                                 "Not enough memory for message FIFO."};
inline constexpr Code no_memory_for_ba{0x3000200FU, Unit::FipCodeInstall, "Not enough memory for bus arbitrator."};
// Here the last digit carries over, from 0x3000200F to 0x30002010. This code and the next name one
// bus arbitrator each, while the one before leaves the number open.
inline constexpr Code no_memory_for_ba1{0x30002010U, Unit::FipCodeInstall,
                                        "Not enough memory for bus arbitrator number 1."};
inline constexpr Code no_memory_for_ba2{0x30002011U, Unit::FipCodeInstall,
                                        "Not enough memory for bus arbitrator number 2."};

// FipCodeAccess
inline constexpr Code invalid_user_conf{0x30003000U, Unit::FipCodeAccess, "Invalid FIP user configuration."};
inline constexpr Code invalid_device_conf{0x30003001U, Unit::FipCodeAccess, "Invalid FIP device configuration."};
inline constexpr Code unknown_ba_program{0x30003002U, Unit::FipCodeAccess, "Unknown Bus Arbitrator program number."};
// The owner stays FipCodeAccess although the numbers jump from 0x30003002 to 0x30004000. The range
// in the text covers 0x4000, or 16384, pages; it is only wording, so a change of the limit in the
// code that checks it must be repeated here by hand.
inline constexpr Code invalid_page_number{0x30004000U, Unit::FipCodeAccess,
                                          "Invalid page number. Range is [0x0000; 0x3FFF]"};
inline constexpr Code page_not_entirely_read{0x30004001U, Unit::FipCodeAccess, "Page is not entirely read."};
inline constexpr Code page_not_entirely_written{0x30004002U, Unit::FipCodeAccess, "Page is not entirely write."};
inline constexpr Code invalid_address{0x30004003U, Unit::FipCodeAccess, "Invalid address."};
inline constexpr Code invalid_ack_eoc{0x30004004U, Unit::FipCodeAccess, "Invalid Ack/Eoc."};
inline constexpr Code invalid_channel_number{0x30004005U, Unit::FipCodeAccess, "Invalid channel number."};
inline constexpr Code variable_length_not_size16{0x30004006U, Unit::FipCodeAccess,
                                                 "Variable length isn't equal to Size16."};
inline constexpr Code not_a_time_variable{0x30004007U, Unit::FipCodeAccess, "Not a time variable."};
inline constexpr Code software_not_operational{0x30004008U, Unit::FipCodeAccess, "Software isn't operational."};
inline constexpr Code data_thread_storage_error{0x30004009U, Unit::FipCodeAccess, "Error in data thread storage."};
// Another jump within the same unit, from 0x30004009 to 0x30005000. The codes up to 0x30005005
// each name the structure that found no memory, so a caller can tell which step of the setup
// stopped.
inline constexpr Code no_memory_for_fipcodeaccess{0x30005000U, Unit::FipCodeAccess, "No memory for FIPCODEACCESS."};
inline constexpr Code no_memory_for_fipcodeconf{0x30005001U, Unit::FipCodeAccess, "No memory for FIPCODECONF."};
inline constexpr Code no_memory_for_fipuserconf{0x30005002U, Unit::FipCodeAccess, "No memory for FIPUSERCONF."};
inline constexpr Code no_memory_for_fipdeviceconf{0x30005003U, Unit::FipCodeAccess, "No memory for FIPDEVICECONF."};
inline constexpr Code no_memory_for_fipcontext{0x30005004U, Unit::FipCodeAccess, "No memory for FIPCONTEXT."};
inline constexpr Code no_memory_for_vdt{0x30005005U, Unit::FipCodeAccess, "No memory for Variable Descriptors Table."};
inline constexpr Code no_access_key_for_identifier{0x30005006U, Unit::FipCodeAccess,
                                                   "No access key found for this identifier."};
inline constexpr Code opcua_server_already_allocated{0x30005007U, Unit::FipCodeAccess,
                                                     "Memory is already allocated for the OPC UA server."};
inline constexpr Code no_memory_for_opcua_server{0x30005008U, Unit::FipCodeAccess, "No memory for OPC UA server."};
// The reverse of no_access_key_for_identifier: that one reports a failed search from identifier to
// access key, this one from access key to identifier. Swapping them would still compile and would
// mislead whoever reads the status.
inline constexpr Code no_identifier_for_access_key{0x30005009U, Unit::FipCodeAccess,
                                                   "No identifier found for this access key."};

// ParseConfile
inline constexpr Code xml_element_error{0x30006002U, Unit::ParseConfile, "Error in getting of XML element."};
// 0x30006003 is not used, and the group starts at 0x30006002. Gaps are allowed because only the
// order is checked, so the place of a row can't be worked out by subtracting a base from the code.
inline constexpr Code invalid_file_type{0x30006004U, Unit::ParseConfile, "Invalid Kelvara file type."};

// VarnexMemMng
inline constexpr Code initialization_error{0x30007000U, Unit::VarnexMemMng, "Error during initialization."};

// Varnex
inline constexpr Code not_implemented_for_device_type{0x30008000U, Unit::Varnex,
                                                      "Function not implemented for this Kelvara device type."};
inline constexpr Code fifo_write_test_error{0x30008001U, Unit::Varnex, "Error in FIFO write test."};
inline constexpr Code fifo_read_test_error{0x30008002U, Unit::Varnex, "Error in FIFO read test."};
inline constexpr Code irq_test_error{0x30008003U, Unit::Varnex, "Error in IRQ test."};
inline constexpr Code registers_test_error{0x30008004U, Unit::Varnex, "Error in registers test."};
inline constexpr Code timers_test_error{0x30008005U, Unit::Varnex, "Error in timers test."};
inline constexpr Code invalid_event_definition{0x30008006U, Unit::Varnex, "Invalid event definition parameter."};
// The tag functions return this for a null value or output pointer. read_tag also returns it when
// the variable has no value buffer. The frame forms use it for a missing tag or tag configuration
// too, where the session forms answer configuration_not_found.
inline constexpr Code null_pointer_assignment{0x30008007U, Unit::Varnex, "Null pointer assignment."};
// write_tag returns this for a tag whose access rights are not kTagWritable. The test comes before
// the variable is looked up and before the image lock is taken, so a refused write leaves the
// tag's value buffer unchanged.
inline constexpr Code invalid_access_rights{0x30008008U, Unit::Varnex, "Invalid access rights for this operation."};
// For a tag access this covers a missing tag context, a tag without configuration, and a tag whose
// variable or variable configuration is not found. The caller can't tell these cases apart by the
// status.
inline constexpr Code configuration_not_found{0x30008009U, Unit::Varnex, "Configuration not found."};
// Broader than its text: field_of also returns it when the type is known but the bits do not fit.
// With an image of 8 bytes the limit is 64 bits, so a boolean at start bit 63 is accepted and one
// at 64 gets this code.
inline constexpr Code tag_id_type_unknown{0x3000800AU, Unit::Varnex, "Tag ID type unknown."};
inline constexpr Code file_already_allocated{0x3000800BU, Unit::Varnex, "The file is already allocated."};
inline constexpr Code file_transfer_timeout{0x3000800CU, Unit::Varnex, "File transfer timeout."};
inline constexpr Code transfer_in_progress{0x3000800DU, Unit::Varnex, "A transfer is already in progress."};
// Timeout, too many retries and an abort by the user have separate codes, so a caller can decide
// for each whether starting the transfer again makes sense.
inline constexpr Code transfer_retries_exceeded{0x3000800EU, Unit::Varnex, "Transfer retries exceeded limit."};
inline constexpr Code file_name_error{0x3000800FU, Unit::Varnex, "Error in retrieving file name."};
inline constexpr Code transfer_aborted_by_user{0x30008010U, Unit::Varnex, "Transfer aborted by user."};
inline constexpr Code file_renaming_error{0x30008011U, Unit::Varnex, "File renaming error."};
inline constexpr Code file_reading_error{0x30008012U, Unit::Varnex, "Error in file reading."};
inline constexpr Code file_writing_error{0x30008013U, Unit::Varnex, "Error in file writing."};
// This is a nonzero status like the others, so a caller that expects to reach the end must compare
// with this code before treating every nonzero result as a failure.
inline constexpr Code end_of_file_reached{0x30008014U, Unit::Varnex, "End of file reached."};
inline constexpr Code message_without_file_transfer{0x30008015U, Unit::Varnex,
                                                    "The specified message doesn't support file transfer."};
inline constexpr Code chunks_lost_in_reception{0x30008016U, Unit::Varnex, "Chunks lost during file reception."};
inline constexpr Code irq_thread_error{0x30008017U, Unit::Varnex, "IRQ management thread error."};
// The numbers jump from 0x30008017 to 0x30009017, and the last three digits repeat. Comparing only
// the low digits would confuse this code with irq_thread_error; compare whole values.
inline constexpr Code server_already_started{0x30009017U, Unit::Varnex, "The server is already started."};
inline constexpr Code server_already_stopped{0x30009018U, Unit::Varnex, "The server is already stopped."};
inline constexpr Code opcua_server_startup_error{0x30009019U, Unit::Varnex, "Error on OPC UA server startup."};

// FipCode
inline constexpr Code non_significant_variable{
    0x60000000U, Unit::FipCode,
    "Non significant variable during a read (value never received from the network or meaningless action)."};
// From here the last digit is fixed by the microcode's error number, because fipcode_error
// computes the value without looking at these constants. Renumbering a code in this group would
// attach its text to another error.
inline constexpr Code non_producing_variable{0x60000001U, Unit::FipCode, "Non-producing variable."};
inline constexpr Code non_consuming_variable{0x60000002U, Unit::FipCode, "Non-consuming variable."};
inline constexpr Code non_compatible_variable{0x60000003U, Unit::FipCode, "Non-compatible variable."};
inline constexpr Code event_fifo_empty{0x60000004U, Unit::FipCode, "Event FIFO empty."};
inline constexpr Code aperiodic_fifo_full{0x60000005U, Unit::FipCode, "Aperiodic FIFO full."};
inline constexpr Code unknown_fipcode_command{0x60000006U, Unit::FipCode, "Unknown command by FIPCODE microcode."};
inline constexpr Code overflow_error{0x60000007U, Unit::FipCode, "Overflow error."};
inline constexpr Code unknown_sending_fifo{0x60000008U, Unit::FipCode, "Unknown sending FIFO."};
inline constexpr Code sending_fifo_full{0x60000009U, Unit::FipCode, "Sending FIFO is full."};
// Error number 10 of the microcode, written as the digit A. The sending and receiving FIFOs have
// separate codes for being empty, so the two need separate tests.
inline constexpr Code sending_fifo_empty{0x6000000AU, Unit::FipCode, "Sending FIFO is empty."};
inline constexpr Code receiving_fifo_empty{0x6000000BU, Unit::FipCode, "Receiving FIFO is empty."};
inline constexpr Code underflow_error{0x6000000CU, Unit::FipCode, "Underflow error."};
inline constexpr Code ba_mode_command_error{0x6000000DU, Unit::FipCode, "Error on BA operating mode command."};
// The highest microcode number with a text, 0x0E. The mask in fipcode_error also lets 0x0F
// through, which yields 0x6000000F, a value that has no row.
inline constexpr Code eoc_ack_command_error{0x6000000EU, Unit::FipCode, "Error on EOC signal acknowledgment command."};

// Every code above, in ascending order: the rows of the error-text table.
inline constexpr Code rows[] = {cannot_locally_open_driver,
                                invalid_driver_handle,
                                cannot_open_driver,
                                cannot_close_driver,
                                driver_handle_in_tls,
                                driver_already_in_use,
                                invalid_range_address,
                                invalid_read_range,
                                data_not_entirely_written,
                                invalid_subsystem_id,
                                invalid_fip_speed,
                                invalid_fip_impedance,
                                ioctl_call_error,
                                invalid_ioctl_output,
                                periodic_channel_unknown,
                                variable_length_error,
                                refresh_type_unknown,
                                variable_type_unknown,
                                fullfip_access_error,
                                wrong_ba_file_format,
                                unknown_ba_instruction,
                                cannot_open_fipcode_file,
                                fipcode_check_failed,
                                illegal_ba_parameter,
                                too_many_frame_descriptors,
                                no_memory_for_configuration,
                                too_many_variable_descriptors,
                                wrong_frame_type,
                                no_memory_for_message_fifo,
                                no_memory_for_ba,
                                no_memory_for_ba1,
                                no_memory_for_ba2,
                                invalid_user_conf,
                                invalid_device_conf,
                                unknown_ba_program,
                                invalid_page_number,
                                page_not_entirely_read,
                                page_not_entirely_written,
                                invalid_address,
                                invalid_ack_eoc,
                                invalid_channel_number,
                                variable_length_not_size16,
                                not_a_time_variable,
                                software_not_operational,
                                data_thread_storage_error,
                                no_memory_for_fipcodeaccess,
                                no_memory_for_fipcodeconf,
                                no_memory_for_fipuserconf,
                                no_memory_for_fipdeviceconf,
                                no_memory_for_fipcontext,
                                no_memory_for_vdt,
                                no_access_key_for_identifier,
                                opcua_server_already_allocated,
                                no_memory_for_opcua_server,
                                no_identifier_for_access_key,
                                xml_element_error,
                                invalid_file_type,
                                initialization_error,
                                not_implemented_for_device_type,
                                fifo_write_test_error,
                                fifo_read_test_error,
                                irq_test_error,
                                registers_test_error,
                                timers_test_error,
                                invalid_event_definition,
                                null_pointer_assignment,
                                invalid_access_rights,
                                configuration_not_found,
                                tag_id_type_unknown,
                                file_already_allocated,
                                file_transfer_timeout,
                                transfer_in_progress,
                                transfer_retries_exceeded,
                                file_name_error,
                                transfer_aborted_by_user,
                                file_renaming_error,
                                file_reading_error,
                                file_writing_error,
                                end_of_file_reached,
                                message_without_file_transfer,
                                chunks_lost_in_reception,
                                irq_thread_error,
                                server_already_started,
                                server_already_stopped,
                                opcua_server_startup_error,
                                non_significant_variable,
                                non_producing_variable,
                                non_consuming_variable,
                                non_compatible_variable,
                                event_fifo_empty,
                                aperiodic_fifo_full,
                                unknown_fipcode_command,
                                overflow_error,
                                unknown_sending_fifo,
                                sending_fifo_full,
                                sending_fifo_empty,
                                receiving_fifo_empty,
                                underflow_error,
                                ba_mode_command_error,
                                eoc_ack_command_error};

// Codes without a text.
inline constexpr uint32_t no_error = 0;
// A plain number and not a Code, so it has no unit and no row, and a search of rows does not find
// it. The tag functions also return it when they get no handle state for the session.
inline constexpr uint32_t no_memory = 12;  // an allocation inside a device request or the image building failed
// Equal to the value of non_significant_variable, since the microcode's numbers start at 0. Its
// low four bits are clear, so adding a number from 0 to 15 never carries into the higher digits.
inline constexpr uint32_t fipcode_error_base = 0x60000000U;

// Code of a FIPCODE microcode error from the error number of its status byte.
constexpr uint32_t fipcode_error(uint8_t number)
{
    // Only the low four bits hold the error number; the upper four are dropped. A byte of 0x35
    // gives 5 and so 0x60000005, aperiodic_fifo_full. The result is never no_error: a byte of 0
    // gives 0x60000000, so the caller must know that there is an error before calling.
    return fipcode_error_base + (number & 0x0FU);
}

namespace detail {

// Comparing neighbours is enough, since a chain of strictly rising pairs rules out a duplicate or
// a misplaced row anywhere in the table. Being constexpr, it runs inside the static_assert below
// and costs nothing at run time.
constexpr bool ascending()
{
    // Starts at 1 because each step looks back at rows[i - 1]; 100 rows make 99 comparisons.
    for (size_t i = 1; i < std::size(rows); ++i) {
        // Equality fails as well, which is what catches a row listed twice or two codes given the
        // same number. If the rows 0x30000001 and 0x30000002 were swapped, the test 0x30000002 >=
        // 0x30000001 would stop the build.
        if (rows[i - 1].value >= rows[i].value) {
            return false;
        }
    }
    // Also the answer for a table of a single row, where the loop has no pair to compare.
    return true;
}

}  // namespace detail

// Adding a code takes three steps: define the constant, insert its name in rows at the place its
// value demands, and raise this count. The count looks at rows alone, so a constant that is
// defined but not listed does not trip it.
static_assert(std::size(rows) == 100, "one row per code with a text");
// Code that searches rows by value may rely on this order, for example with a binary search, and
// can expect at most one match.
static_assert(detail::ascending(), "rows are listed once each, in ascending order");
// Ties both ends of the microcode group to the computed values; the Code operands convert to
// uint32_t for the comparison. With thirteen rows strictly rising between 0x60000000 and
// 0x6000000E, the values in between can only be consecutive. Whether each text belongs to its
// number is not covered by this check.
static_assert(fipcode_error(0) == non_significant_variable && fipcode_error(0x0E) == eoc_ack_command_error);

}  // namespace status

#endif  // VARNEX_STATUS_H
