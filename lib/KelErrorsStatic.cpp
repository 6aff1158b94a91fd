// Status-code texts.

#include "KelErrorsStatic.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "varnex.h"

namespace {

enum class Unit { KelDeviceAccess, FipCodeInstall, FipCodeAccess, ParseConfile, VarnexMemMng, Varnex, FipCode };

constexpr const char* unitName(Unit unit)
{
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
    return "";
}

struct ErrorRow {
    uint32_t code;
    Unit unit;
    const char* text;
};

constexpr ErrorRow kErrorRows[] = {
    {0x30000000U, Unit::KelDeviceAccess, "Cannot locally open driver."},
    {0x30000001U, Unit::KelDeviceAccess, "Invalid driver handle."},
    {0x30000002U, Unit::KelDeviceAccess, "Cannot open driver."},
    {0x30000003U, Unit::KelDeviceAccess, "Cannot close driver."},
    {0x30000004U, Unit::KelDeviceAccess, "Driver handle is stored in TLS, therefore driver hasn't been closed."},
    {0x30000005U, Unit::KelDeviceAccess, "Driver is already in used."},
    {0x30000006U, Unit::KelDeviceAccess, "Invalid range address."},
    {0x30000007U, Unit::KelDeviceAccess, "Invalid read range."},
    {0x30000008U, Unit::KelDeviceAccess, "Data not entirely written."},
    {0x30000009U, Unit::KelDeviceAccess, "Invalid SubSystem ID."},
    {0x3000000AU, Unit::KelDeviceAccess, "Invalid FIP speed."},
    {0x3000000BU, Unit::KelDeviceAccess, "Invalid FIP impedance."},
    {0x3000000CU, Unit::KelDeviceAccess, "Error in IOCTL call."},
    {0x3000000DU, Unit::KelDeviceAccess, "Invalid output parameter after IOCTL call."},
    {0x30002000U, Unit::FipCodeInstall, "Periodic channel unknown during frame descriptors table creation."},
    {0x30002001U, Unit::FipCodeInstall, "Variable length error during variable descriptors table creation."},
    {0x30002002U, Unit::FipCodeInstall, "Refresh type unknown during variable descriptors table creation."},
    {0x30002003U, Unit::FipCodeInstall, "Variable type unknown during variable descriptors table creation."},
    {0x30002004U, Unit::FipCodeInstall, "FullFIP access error."},
    {0x30002005U, Unit::FipCodeInstall, "Wrong bus arbitrator file format."},
    {0x30002006U, Unit::FipCodeInstall, "Unknown bus arbitrator instruction."},
    {0x30002007U, Unit::FipCodeInstall, "Cannot open fipcode file."},
    {0x30002008U, Unit::FipCodeInstall, "Fipcode checking failed."},
    {0x30002009U, Unit::FipCodeInstall, "Illegal bus arbitrator parameter."},
    {0x3000200AU, Unit::FipCodeInstall, "Too many frame descriptors."},
    {0x3000200BU, Unit::FipCodeInstall, "Not enough memory for configuration."},
    {0x3000200CU, Unit::FipCodeInstall, "Too many variable descriptors."},
    {0x3000200DU, Unit::FipCodeInstall, "Wrong frame type in configuration file."},
    {0x3000200EU, Unit::FipCodeInstall, "Not enough memory for message FIFO."},
    {0x3000200FU, Unit::FipCodeInstall, "Not enough memory for bus arbitrator."},
    {0x30002010U, Unit::FipCodeInstall, "Not enough memory for bus arbitrator number 1."},
    {0x30002011U, Unit::FipCodeInstall, "Not enough memory for bus arbitrator number 2."},
    {0x30003000U, Unit::FipCodeAccess, "Invalid FIP user configuration."},
    {0x30003001U, Unit::FipCodeAccess, "Invalid FIP device configuration."},
    {0x30003002U, Unit::FipCodeAccess, "Unknown Bus Arbitrator program number."},
    {0x30004000U, Unit::FipCodeAccess, "Invalid page number. Range is [0x0000; 0x3FFF]"},
    {0x30004001U, Unit::FipCodeAccess, "Page is not entirely read."},
    {0x30004002U, Unit::FipCodeAccess, "Page is not entirely write."},
    {0x30004003U, Unit::FipCodeAccess, "Invalid address."},
    {0x30004004U, Unit::FipCodeAccess, "Invalid Ack/Eoc."},
    {0x30004005U, Unit::FipCodeAccess, "Invalid channel number."},
    {0x30004006U, Unit::FipCodeAccess, "Variable length isn't equal to Size16."},
    {0x30004007U, Unit::FipCodeAccess, "Not a time variable."},
    {0x30004008U, Unit::FipCodeAccess, "Software isn't operational."},
    {0x30004009U, Unit::FipCodeAccess, "Error in data thread storage."},
    {0x30005000U, Unit::FipCodeAccess, "No memory for FIPCODEACCESS."},
    {0x30005001U, Unit::FipCodeAccess, "No memory for FIPCODECONF."},
    {0x30005002U, Unit::FipCodeAccess, "No memory for FIPUSERCONF."},
    {0x30005003U, Unit::FipCodeAccess, "No memory for FIPDEVICECONF."},
    {0x30005004U, Unit::FipCodeAccess, "No memory for FIPCONTEXT."},
    {0x30005005U, Unit::FipCodeAccess, "No memory for Variable Descriptors Table."},
    {0x30005006U, Unit::FipCodeAccess, "No access key found for this identifier."},
    {0x30005007U, Unit::FipCodeAccess, "Memory is already allocated for the OPC UA server."},
    {0x30005008U, Unit::FipCodeAccess, "No memory for OPC UA server."},
    {0x30005009U, Unit::FipCodeAccess, "No identifier found for this access key."},
    {0x30006002U, Unit::ParseConfile, "Error in getting of XML element."},
    {0x30006004U, Unit::ParseConfile, "Invalid Kelvara file type."},
    {0x30007000U, Unit::VarnexMemMng, "Error during initialization."},
    {0x30008000U, Unit::Varnex, "Function not implemented for this Kelvara device type."},
    {0x30008001U, Unit::Varnex, "Error in FIFO write test."},
    {0x30008002U, Unit::Varnex, "Error in FIFO read test."},
    {0x30008003U, Unit::Varnex, "Error in IRQ test."},
    {0x30008004U, Unit::Varnex, "Error in registers test."},
    {0x30008005U, Unit::Varnex, "Error in timers test."},
    {0x30008006U, Unit::Varnex, "Invalid event definition parameter."},
    {0x30008007U, Unit::Varnex, "Null pointer assignment."},
    {0x30008008U, Unit::Varnex, "Invalid access rights for this operation."},
    {0x30008009U, Unit::Varnex, "Configuration not found."},
    {0x3000800AU, Unit::Varnex, "Tag ID type unknown."},
    {0x3000800BU, Unit::Varnex, "The file is already allocated."},
    {0x3000800CU, Unit::Varnex, "File transfer timeout."},
    {0x3000800DU, Unit::Varnex, "A transfer is already in progress."},
    {0x3000800EU, Unit::Varnex, "Transfer retries exceeded limit."},
    {0x3000800FU, Unit::Varnex, "Error in retrieving file name."},
    {0x30008010U, Unit::Varnex, "Transfer aborted by user."},
    {0x30008011U, Unit::Varnex, "File renaming error."},
    {0x30008012U, Unit::Varnex, "Error in file reading."},
    {0x30008013U, Unit::Varnex, "Error in file writing."},
    {0x30008014U, Unit::Varnex, "End of file reached."},
    {0x30008015U, Unit::Varnex, "The specified message doesn't support file transfer."},
    {0x30008016U, Unit::Varnex, "Chunks lost during file reception."},
    {0x30008017U, Unit::Varnex, "IRQ management thread error."},
    {0x30009017U, Unit::Varnex, "The server is already started."},
    {0x30009018U, Unit::Varnex, "The server is already stopped."},
    {0x30009019U, Unit::Varnex, "Error on OPC UA server startup."},
    {0x60000000U, Unit::FipCode,
     "Non significant variable during a read (value never received from the network or meaningless action)."},
    {0x60000001U, Unit::FipCode, "Non-producing variable."},
    {0x60000002U, Unit::FipCode, "Non-consuming variable."},
    {0x60000003U, Unit::FipCode, "Non-compatible variable."},
    {0x60000004U, Unit::FipCode, "Event FIFO empty."},
    {0x60000005U, Unit::FipCode, "Aperiodic FIFO full."},
    {0x60000006U, Unit::FipCode, "Unknown command by FIPCODE microcode."},
    {0x60000007U, Unit::FipCode, "Overflow error."},
    {0x60000008U, Unit::FipCode, "Unknown sending FIFO."},
    {0x60000009U, Unit::FipCode, "Sending FIFO is full."},
    {0x6000000AU, Unit::FipCode, "Sending FIFO is empty."},
    {0x6000000BU, Unit::FipCode, "Receiving FIFO is empty."},
    {0x6000000CU, Unit::FipCode, "Underflow error."},
    {0x6000000DU, Unit::FipCode, "Error on BA operating mode command."},
    {0x6000000EU, Unit::FipCode, "Error on EOC signal acknowledgment command."},
};

static_assert(std::size(kErrorRows) == 100, "one row per status code with a text");

constexpr size_t kErrorMessageSize = 250;
char error_message[kErrorMessageSize];

const ErrorRow* findRow(uint32_t code)
{
    const auto* row = std::find_if(std::begin(kErrorRows), std::end(kErrorRows),
                                   [code](const ErrorRow& r) { return r.code == code; });
    return row == std::end(kErrorRows) ? nullptr : row;
}

}  // namespace

extern "C" const char* get_kel_error(uint32_t code)
{
    std::memset(error_message, 0, sizeof error_message);
    if (code == 0) {
        std::snprintf(error_message, sizeof error_message, "Error 0x%08x - %s", code, "No error detected.");
    } else if (const ErrorRow* row = findRow(code)) {
        std::snprintf(error_message, sizeof error_message, "Error 0x%08x - %s Type - %s", code, unitName(row->unit),
                      row->text);
    } else {
        std::snprintf(error_message, sizeof error_message, "Error 0x%08x - %s", code, "Unknown Error.");
    }
    return error_message;
}

extern "C" const char* varnex_get_error_str(uint32_t code)
{
    return get_kel_error(code);
}
