// ParseConfFile.cpp - station configuration readers (XML and .cnf).

#include "ParseConfFile.h"
#include "VarnexMemMng.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

using varnex::alloc_zeroed;
using varnex::UserConfPtr;

// Frees memory that came from malloc. The default deleter of an array unique_ptr would use
// delete[], which does not match malloc.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using ByteBuffer = std::unique_ptr<uint8_t[], FreeDeleter>;

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept
        : fd_(fd)
    {
    }
    // Covers the early returns of the readers. A descriptor that was already closed or moved away
    // is -1 here and is left alone.
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    // The source gives up its descriptor; otherwise both destructors would close the same number,
    // and the second close could hit a file opened in between.
    FileDescriptor(FileDescriptor&& other) noexcept
        : fd_(other.fd_)
    {
        other.fd_ = -1;
    }
    FileDescriptor& operator=(FileDescriptor&&) = delete;

    bool valid() const noexcept { return fd_ >= 0; }
    int get() const noexcept { return fd_; }

    // Closes now; false when the close fails.
    bool close() noexcept
    {
        // The member is cleared before the close, so the destructor cannot close the number a
        // second time, even when this close reports an error. Closing an object that holds nothing
        // counts as success.
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

// Opens a regular file for reading and gives its size; a file larger than
// any station file is not opened. O_NONBLOCK keeps a FIFO from blocking the
// open; it does not change reads of a regular file. O_NOCTTY keeps a
// terminal named as the file from becoming the controlling terminal of a
// process that has none, whose hang-up would then end the process.
FileDescriptor open_regular_file(const char* path, uint64_t& size) noexcept
{
    FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.valid())
        return file;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        file.close();
        return file;
    }
    size = static_cast<uint64_t>(st.st_size);
    if (size > varnex::kMaxStationFileBytes)
        file.close();
    return file;
}

// Reads exactly `count` bytes, over short reads; false on error or early end.
bool read_fully(int fd, uint8_t* buffer, size_t count) noexcept
{
    size_t done = 0;
    while (done < count) {
        // Each pass asks only for what is still missing: for 100 bytes, a first read that gives 60
        // is followed by a request for 40 at offset 60.
        const ssize_t n = ::read(fd, buffer + done, count - done);
        // A signal that interrupts the read before any byte arrived is no error; the same request
        // is made again.
        if (n < 0 && errno == EINTR)
            continue;
        // 0 means the file ended before count bytes, for example because it was shortened after
        // its size was taken.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// True when the file holds no byte past what was read: a file that grew
// after its size was taken has not been read whole.
bool at_end(int fd) noexcept
{
    uint8_t extra = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &extra, 1);
        if (n < 0 && errno == EINTR)
            continue;
        return n == 0;
    }
}

// ---------------------------------------------------------------------------
// XML values
// ---------------------------------------------------------------------------

constexpr int kXmlParseOptions = XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET;

// Frees the whole tree. Node pointers taken from the document are valid only as long as this owner
// lives.
struct XmlDocDeleter {
    void operator()(xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocDeleter>;

// Strings from xmlNodeGetContent and xmlGetProp are copies that the caller owns, and they must go
// back through libxml2's own xmlFree rather than plain free.
struct XmlStringDeleter {
    void operator()(xmlChar* text) const noexcept { xmlFree(text); }
};
using XmlString = std::unique_ptr<xmlChar, XmlStringDeleter>;

// Frees the parser context but not the document it produced, which has its own owner in XmlDocPtr.
struct ParserDeleter {
    void operator()(xmlParserCtxt* parser) const noexcept { xmlFreeParserCtxt(parser); }
};
using ParserPtr = std::unique_ptr<xmlParserCtxt, ParserDeleter>;

std::once_flag g_parserInit;

// libxml2 wants its global set-up done before several threads parse. call_once makes later callers
// wait until the first has finished it.
void init_parser()
{
    std::call_once(g_parserInit, [] { xmlInitParser(); });
}

// For the time of a parse, libxml2 reports its errors (some of them, such as
// an encoding error, straight to stderr otherwise) to a handler that drops
// them; the thread's handler before is put back after.
class SilentParse {
public:
    // Saves handler and context as a pair, since restoring one without the other would call the
    // old handler with the wrong context.
    SilentParse() noexcept
        : saved_(xmlStructuredError)
        , saved_context_(xmlStructuredErrorContext)
    {
        xmlSetStructuredErrorFunc(nullptr, drop);
    }
    ~SilentParse() { xmlSetStructuredErrorFunc(saved_context_, saved_); }
    SilentParse(const SilentParse&) = delete;
    SilentParse& operator=(const SilentParse&) = delete;

private:
    // Takes the error and does nothing with it; a failed parse shows up only as a null document.
    static void drop(void*, xmlErrorPtr) noexcept {}

    xmlStructuredErrorFunc saved_;
    void* saved_context_;
};

// A document that declares an entity is refused as the declaration is met:
// no station file needs one, and expanding references is what lets a small
// file claim a large memory. _private of the parser holds the verdict.
void refuse_entity(void* context, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) noexcept
{
    // The SAX context is the parser itself here, because parse_document installs no user data of
    // its own.
    auto* parser = static_cast<xmlParserCtxt*>(context);
    *static_cast<bool*>(parser->_private) = true;
    // Stops at the declaration, so the rest of the document, with its references, is not
    // processed.
    xmlStopParser(parser);
}

// ---------------------------------------------------------------------------
// Attribute bound
// ---------------------------------------------------------------------------

// libxml2 checks each attribute of an element against the ones before it,
// so an element's cost grows with the square of its attribute count. The
// text is looked over before the parse, in the units of its encoding family
// as libxml2 detects it from the first bytes (bytes, UTF-16 or UCS-4
// units), where '<', '=', the quotes and white space are the units of their
// ASCII codes. Each attribute of a start tag is an '=' followed, after
// optional white space, by a quote, and no attribute value holds a '<':
// counting those between one '<' and the next counts at least the tag's
// attributes. The equal signs of a comment or a text count only when a
// quote follows them, which no station file has in numbers.
class TextUnits {
public:
    TextUnits(const uint8_t* text, size_t size) noexcept
        : text_(text)
        , size_(size)
    {
        static const struct {
            uint8_t bytes[4];
            size_t length;
            unsigned width;
            bool big_endian;
        } kFamilies[] = {
            {{0x00, 0x00, 0x00, 0x3C}, 4, 4, true},  {{0x3C, 0x00, 0x00, 0x00}, 4, 4, false},
            {{0x00, 0x00, 0xFE, 0xFF}, 4, 4, true},  {{0xFF, 0xFE, 0x00, 0x00}, 4, 4, false},
            {{0x00, 0x3C, 0x00, 0x3F}, 4, 2, true},  {{0x3C, 0x00, 0x3F, 0x00}, 4, 2, false},
            {{0xFE, 0xFF, 0x00, 0x00}, 2, 2, true},  {{0xFF, 0xFE, 0x00, 0x00}, 2, 2, false},
        };
        for (const auto& f : kFamilies)
            if (size >= f.length && std::memcmp(text, f.bytes, f.length) == 0) {
                width_ = f.width;
                big_endian_ = f.big_endian;
                return;
            }
        // EBCDIC: none of the units below means what it means in the others.
        static const uint8_t kEbcdic[] = {0x4C, 0x6F, 0xA7, 0x94};
        known_ = !(size >= sizeof kEbcdic && std::memcmp(text, kEbcdic, sizeof kEbcdic) == 0);
    }

    // False for a family whose units the count cannot read.
    bool known() const noexcept { return known_; }
    size_t count() const noexcept { return size_ / width_; }
    uint32_t at(size_t i) const noexcept
    {
        const uint8_t* p = text_ + i * width_;
        uint32_t unit = 0;
        for (unsigned b = 0; b < width_; ++b)
            unit |= uint32_t(p[big_endian_ ? b : width_ - 1 - b]) << (8 * (width_ - 1 - b));
        return unit;
    }

private:
    const uint8_t* text_;
    size_t size_;
    unsigned width_ = 1;
    bool big_endian_ = false;
    bool known_ = true;
};

constexpr uint32_t kEscape = 0x1B;

constexpr bool is_xml_space(uint32_t unit) noexcept
{
    return unit == ' ' || unit == '\t' || unit == '\n' || unit == '\r';
}

// False when an element may have more attributes than the bound, or the
// text is in a form whose markup the count cannot see: an EBCDIC family, or
// a text with an escape (no XML character; only the 7-bit encodings that
// switch character sets with it have one).
bool attributes_within_bound(const uint8_t* text, size_t size) noexcept
{
    const TextUnits units(text, size);
    if (!units.known())
        return false;
    unsigned attributes = 0;
    const size_t n = units.count();
    for (size_t i = 0; i < n; ++i) {
        const uint32_t unit = units.at(i);
        if (unit == '<') {
            attributes = 0;
        } else if (unit == kEscape) {
            return false;
        } else if (unit == '=') {
            size_t j = i + 1;
            while (j < n && is_xml_space(units.at(j)))
                ++j;
            if (j < n && (units.at(j) == '"' || units.at(j) == '\'') && ++attributes > varnex::kMaxXmlAttributes)
                return false;
            i = j - 1;
        }
    }
    return true;
}

// The document of `size` bytes at `text`, or null when it is not well-formed
// or declares an entity.
XmlDocPtr parse_document(const uint8_t* text, int size) noexcept
{
    // Declared first and so destroyed last: the silent handler stays in place until the parser
    // context has been freed.
    const SilentParse silent;
    const ParserPtr parser(xmlNewParserCtxt());
    if (!parser)
        return nullptr;
    bool declares_entity = false;
    // The flag is a local that the parser points to, so both settings must be made before the read
    // starts, and the flag must live until the read returns.
    parser->_private = &declares_entity;
    parser->sax->entityDecl = refuse_entity;
    // The options do not include recovery, so a document that is not well-formed gives null
    // instead of a partial tree. XML_PARSE_NONET keeps the parser from fetching anything over the
    // network.
    XmlDocPtr doc(
        xmlCtxtReadMemory(parser.get(), reinterpret_cast<const char*>(text), size, nullptr, nullptr, kXmlParseOptions));
    // libxml2 keeps a copy of the last parse error per thread; drop it so that
    // a failed read holds no memory afterwards.
    xmlResetLastError();
    // The flag decides, not the return value of the read, so a tree built up to the declaration is
    // dropped as well.
    if (declares_entity)
        doc.reset();
    return doc;
}

const char* chars(const XmlString& text) noexcept
{
    return reinterpret_cast<const char*>(text.get());
}

// Text, comments and blank space between tags are nodes too; this test filters them out before a
// name is compared.
bool is_element(const xmlNode* node) noexcept
{
    return node != nullptr && node->type == XML_ELEMENT_NODE;
}

// Exact, case-sensitive comparison of the local name. node must not be null; callers pass elements
// they have already tested.
bool name_is(const xmlNode* node, const char* name) noexcept
{
    return xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Joins the text of the node and of all its descendants into a new string, which may be null.
XmlString content(xmlNode* node) noexcept
{
    return XmlString(xmlNodeGetContent(node));
}

// Null when the attribute is absent, which lets callers tell a missing attribute from an empty
// one.
XmlString attribute(xmlNode* node, const char* name) noexcept
{
    return XmlString(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
}

// strtol with base 0; no text gives 0. Callers cut the result to their field.
long to_number(const XmlString& text) noexcept
{
    // Base 0 takes the base from the prefix: "31" and "0x1F" both give 31, while "010" is octal
    // and gives 8. Conversion stops at the first character that does not fit, so "12ms" gives 12
    // and a text without digits gives 0.
    return text ? std::strtol(chars(text), nullptr, 0) : 0;
}

long content_number(xmlNode* node) noexcept
{
    return to_number(content(node));
}

long attribute_number(xmlNode* node, const char* name) noexcept
{
    return to_number(attribute(node, name));
}

// Keeps the low 8 bits: 300 becomes 44 and -1 becomes 255. The step through unsigned long makes
// the cut a plain modulo for negative values too.
uint8_t low8(long value) noexcept
{
    return static_cast<uint8_t>(static_cast<unsigned long>(value));
}

// Keeps the low 16 bits in the same way, so 70000 becomes 4464.
uint16_t low16(long value) noexcept
{
    return static_cast<uint16_t>(static_cast<unsigned long>(value));
}

// True only for the exact value "true".
bool attribute_flag(xmlNode* node, const char* name) noexcept
{
    const XmlString value = attribute(node, name);
    return value && std::strcmp(chars(value), "true") == 0;
}

// Compares the full text, blanks and line breaks included; " toReceive" with a leading space does
// not match "toReceive".
bool content_equals(xmlNode* node, const char* expected) noexcept
{
    const XmlString text = content(node);
    return text && std::strcmp(chars(text), expected) == 0;
}

// Copies a text into a field of `size` bytes: at most size - 1 characters and
// the terminating zero; the rest of the field is cleared.
void copy_text(char* field, size_t size, const XmlString& text) noexcept
{
    std::memset(field, 0, size);
    // A missing text leaves the field empty. strncpy alone adds no zero when it fills its limit;
    // the cleared last byte supplies it.
    if (text)
        std::strncpy(field, chars(text), size - 1);
}

// N is deduced from the array, so the limit always fits the field, and passing a pointer instead
// of an array does not compile.
template <size_t N> void copy_content(char (&field)[N], xmlNode* node) noexcept
{
    copy_text(field, N, content(node));
}

// Element children of `parent`, or only those named `name` when it is given.
bool counts(const xmlNode* child, const char* name) noexcept
{
    return is_element(child) && (name == nullptr || name_is(child, name));
}

// Number of the children that count; false when a 16-bit count cannot hold it.
bool count_children(xmlNode* parent, const char* name, uint16_t& count) noexcept
{
    uint32_t n = 0;
    for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (!counts(child, name))
            continue;
        // Tested before the increment: 65535 children are accepted, and the next one makes the
        // call fail with count left unchanged.
        if (n == UINT16_MAX)
            return false;
        ++n;
    }
    count = static_cast<uint16_t>(n);
    return true;
}

// Calls visit(child, index) for the children that count, numbered in
// document order, up to `count` of them.
template <typename Visit> void for_each_indexed_child(xmlNode* parent, const char* name, uint16_t count, Visit visit)
{
    // Callers size their array with count_children and must pass the same name here, so that index
    // i means the same child in both passes. The bound on index keeps visit inside that array.
    uint32_t index = 0;
    for (xmlNode* child = parent->children; child != nullptr && index < count; child = child->next) {
        if (!counts(child, name))
            continue;
        visit(child, static_cast<uint16_t>(index));
        ++index;
    }
}

// Visits element children in document order, whatever their names. visit cannot end the loop, so
// callers that may fail keep a flag and skip the remaining children.
template <typename Visit> void for_each_child(xmlNode* parent, Visit visit)
{
    for (xmlNode* child = parent->children; child != nullptr; child = child->next)
        if (is_element(child))
            visit(child);
}

// ---------------------------------------------------------------------------
// XML items
// ---------------------------------------------------------------------------

void read_message_type(xmlNode* node, FIP_USERMSG& message) noexcept
{
    // Any other text, a missing one included, makes the message one to send. Only that branch
    // touches acknowledgment and channel.
    if (content_equals(node, "toReceive")) {
        message.type = 0;
    } else {
        message.type = varnex::kMsgTypeSend;
        message.acknowledgment = attribute_flag(node, "ackRequestEnabled") ? 1 : 0;
        message.channel = 0;
        if (const XmlString channel = attribute(node, "emissionChannel"))
            message.channel = low8(to_number(channel));
    }
    // Comes last because both branches above assign type; the file transfer bit is added to the
    // value they chose.
    if (attribute_flag(node, "fileTransferEnabled"))
        message.type = static_cast<uint8_t>(message.type | varnex::kMsgTypeFileTransfer);
}

// Elements may come in any order and unknown ones are ignored. A field without its element keeps
// the value it had, and a repeated element overwrites the earlier one.
void read_message(xmlNode* item, FIP_USERMSG& message) noexcept
{
    for_each_child(item, [&](xmlNode* child) {
        if (name_is(child, "Name"))
            copy_content(message.name, child);
        else if (name_is(child, "SourceID"))
            message.source_identifier = low16(content_number(child));
        else if (name_is(child, "DestinationID"))
            message.destination_identifier = low16(content_number(child));
        else if (name_is(child, "SourceSegment"))
            message.source_segment = low8(content_number(child));
        else if (name_is(child, "DestinationSegment"))
            message.destination_segment = low8(content_number(child));
        else if (name_is(child, "Type"))
            read_message_type(child, message);
    });
}

void read_messaging_service(xmlNode* node, FIP_USERVAR& variable) noexcept
{
    // 0xFFFF stays when emission is off or when it is on without an emissionChannel attribute. A
    // given channel such as "3" replaces it.
    variable.msg_channel = 0xFFFF;
    if (attribute_flag(node, "receptionEnabled"))
        variable.messages_service = static_cast<uint8_t>(variable.messages_service | varnex::kServiceReception);
    // Reception and emission are separate bits ORed into the same byte, so both can be on, and the
    // aperiodic bit set by read_variable survives in either order of the elements.
    if (attribute_flag(node, "emissionEnabled")) {
        variable.messages_service = static_cast<uint8_t>(variable.messages_service | varnex::kServiceEmission);
        if (const XmlString channel = attribute(node, "emissionChannel"))
            variable.msg_channel = low16(to_number(channel));
    }
}

// Fills one record from its element. Bits in messages_service are only ever added here, so the
// record should start zeroed, as alloc_list provides it.
void read_variable(xmlNode* item, FIP_USERVAR& variable) noexcept
{
    for_each_child(item, [&](xmlNode* child) {
        if (name_is(child, "Name")) {
            copy_content(variable.name, child);
        } else if (name_is(child, "ID")) {
            variable.identifier = low16(content_number(child));
        } else if (name_is(child, "PDU")) {
            variable.pdu = low16(content_number(child));
        } else if (name_is(child, "Length")) {
            variable.length = low16(content_number(child));
        } else if (name_is(child, "Type")) {
            variable.type = low8(content_number(child));
        } else if (name_is(child, "Refreshment")) {
            variable.refreshment_type = low8(attribute_number(child, "type"));
            variable.refreshment_period = low16(attribute_number(child, "period"));
        } else if (name_is(child, "Promptitude")) {
            variable.promptitude_type = low8(attribute_number(child, "type"));
            variable.promptitude_period = low16(attribute_number(child, "period"));
        } else if (name_is(child, "AperiodicService")) {
            // Only the exact value "true" adds the bit; any other value leaves messages_service as
            // it is and does not clear the bit.
            if (attribute_flag(child, "requestEnabled"))
                variable.messages_service = static_cast<uint8_t>(variable.messages_service | varnex::kServiceAperiodic);
        } else if (name_is(child, "MessagingService")) {
            read_messaging_service(child, variable);
        }
    });
}

// One row ties a type name as written in the file to its numeric id. The names are matched
// exactly, including case.
struct TagType {
    const char* name;
    uint16_t id;
    bool single_byte;  // stored with endianness -1 whatever the file says
};

constexpr TagType kTagTypes[] = {
    {"Bool", TAG_TYPE_BOOL, true},      {"Int8", TAG_TYPE_INT8, true},      {"UInt8", TAG_TYPE_UINT8, true},
    {"Int16", TAG_TYPE_INT16, false},   {"UInt16", TAG_TYPE_UINT16, false}, {"Int32", TAG_TYPE_INT32, false},
    {"UInt32", TAG_TYPE_UINT32, false}, {"Int64", TAG_TYPE_INT64, false},   {"UInt64", TAG_TYPE_UINT64, false},
    {"Float", TAG_TYPE_FLOAT, false},   {"Double", TAG_TYPE_DOUBLE, false}, {"Ascii", TAG_TYPE_ASCII, false},
    {"Hexa", TAG_TYPE_HEXA, false},
};

void resolve_tag_type(FIP_USERTAG& tag) noexcept
{
    // A name that matches no row keeps this 0, and the endianness read from the file then stays as
    // it is.
    tag.type_id = 0;
    for (const TagType& type : kTagTypes) {
        if (std::strcmp(tag.type_name, type.name) != 0)
            continue;
        // Overrides whatever the Endianness element gave: an Int8 tag with an endianness of 1 in
        // the file ends up with -1.
        if (type.single_byte)
            tag.endianness = -1;
        tag.type_id = type.id;
        return;
    }
}

void read_tag(xmlNode* item, FIP_USERTAG& tag) noexcept
{
    for_each_child(item, [&](xmlNode* child) {
        if (name_is(child, "TagName"))
            copy_content(tag.tag_name, child);
        else if (name_is(child, "TagId"))
            tag.tag_id = low16(content_number(child));
        else if (name_is(child, "TypeName"))
            copy_content(tag.type_name, child);
        else if (name_is(child, "AccessRights"))
            tag.access_rights = low8(content_number(child));
        else if (name_is(child, "Description"))
            copy_content(tag.description, child);
        else if (name_is(child, "Identifier"))
            tag.identifier = low16(content_number(child));
        else if (name_is(child, "StartBit"))
            tag.start_bit = low16(content_number(child));
        else if (name_is(child, "StopBit"))
            tag.stop_bit = low16(content_number(child));
        else if (name_is(child, "Endianness"))
            tag.endianness = static_cast<int8_t>(low8(content_number(child)));
    });
    // Must follow the loop: TypeName and Endianness can come in either order, and resolving
    // earlier would let a later Endianness element overwrite the -1 of a single-byte type.
    resolve_tag_type(tag);
}

// ---------------------------------------------------------------------------
// XML lists, bus arbitrator, station
// ---------------------------------------------------------------------------

template <typename Record> struct NewList {
    // Separates an empty list (true, with null records) from a failed one (false), which a null
    // pointer alone could not do. The records have no owner here; the receiver must store or free
    // them.
    bool ok;
    uint16_t count;
    Record* records;
};

// Zeroed records, one per child of `list` named `item`; a count of 0 gives
// none. A list longer than its count can hold fails.
template <typename Record> NewList<Record> alloc_list(xmlNode* list, const char* item) noexcept
{
    // The count comes first so that one allocation fits all records. Zeroing gives fields without
    // an element a defined value.
    uint16_t count = 0;
    if (!count_children(list, item, count))
        return {false, 0, nullptr};
    if (count == 0)
        return {true, 0, nullptr};
    Record* records = alloc_zeroed<Record>(count);
    return {records != nullptr, count, records};
}

bool read_variables(xmlDoc* doc, xmlNode* list, FIP_USERCONF* conf) noexcept
{
    const NewList<FIP_USERVAR> fresh = alloc_list<FIP_USERVAR>(list, "Variable");
    if (!fresh.ok)
        return false;
    // The old list is released only after the new one exists, so a failure above leaves conf as it
    // was. Count and pointer are set before the loop because parseVariable checks its index
    // against nb_variables and writes through conf->variables.
    std::free(conf->variables);
    conf->nb_variables = fresh.count;
    conf->variables = fresh.records;
    // Sorting has to wait until this loop ends, since each index stands for a position in the
    // document until then.
    for_each_indexed_child(list, "Variable", fresh.count,
                           [&](xmlNode* item, uint16_t index) { parseVariable(doc, item, conf, index); });
    // Sorted on the first two bytes of each record; equal keys keep document order.
    std::stable_sort(fresh.records, fresh.records + fresh.count,
                     [](const FIP_USERVAR& a, const FIP_USERVAR& b) { return IDCompare(&a, &b) < 0; });
    return true;
}

bool read_messages(xmlDoc* doc, xmlNode* list, FIP_USERCONF* conf) noexcept
{
    const NewList<FIP_USERMSG> fresh = alloc_list<FIP_USERMSG>(list, "Message");
    if (!fresh.ok)
        return false;
    // Same order as for variables: allocate, replace, then fill through conf. Messages are not
    // sorted and stay in document order.
    std::free(conf->messages);
    conf->nb_messages = fresh.count;
    conf->messages = fresh.records;
    for_each_indexed_child(list, "Message", fresh.count,
                           [&](xmlNode* item, uint16_t index) { parseMessage(doc, item, conf, index); });
    return true;
}

bool read_tags(xmlDoc* doc, xmlNode* list, FIP_USERCONF* conf) noexcept
{
    const NewList<FIP_USERTAG> fresh = alloc_list<FIP_USERTAG>(list, "Tag");
    if (!fresh.ok)
        return false;
    // The new list replaces the old one rather than extending it, so with two Tags elements in a
    // file the last one counts.
    std::free(conf->tags);
    conf->nb_tags = fresh.count;
    conf->tags = fresh.records;
    for_each_indexed_child(list, "Tag", fresh.count,
                           [&](xmlNode* item, uint16_t index) { parseTag(doc, item, conf, index); });
    return true;
}

// Maps an element name to the start of the instruction text. Two names may share one prefix:
// ID_DAT and SEND_ID_DAT both give "SEND_ID_DAT(".
struct InstructionAlias {
    const char* element;
    const char* prefix;
};

constexpr InstructionAlias kInstructions[] = {
    {"SEND_ID_DAT", "SEND_ID_DAT("}, {"ID_DAT", "SEND_ID_DAT("},  {"SEND_ID_MSG", "SEND_ID_MSG("},
    {"ID_MSG", "SEND_ID_MSG("},      {"SEND_MSG", "SEND_MSG("},   {"SEND_APER", "SEND_APER("},
    {"NEXT_MACRO", "NEXT_MACRO("},   {"SUSPEND", "SUSPEND("},     {"WAIT_TIME", "WAIT_TIME("},
    {"WAIT", "WAIT_TIME("},          {"WAIT_SYNC", "WAIT_SYNC("}, {"TESTP", "TESTP("},
};

// Mnemonic, "(", the element's text and ")", cut to the slot; an element
// that is no instruction leaves the slot empty.
void read_instruction(xmlNode* node, FIP_BA_INSTRUCTION& slot) noexcept
{
    for (const InstructionAlias& alias : kInstructions) {
        if (!name_is(node, alias.element))
            continue;
        // The text is taken over unchanged: an ID_DAT element holding 0x1234 gives
        // "SEND_ID_DAT(0x1234)".
        const XmlString parameter = content(node);
        std::memset(slot, 0, sizeof(FIP_BA_INSTRUCTION));
        size_t used = 0;
        auto append = [&](const char* part) {
            // used never exceeds the slot size minus 1, so the subtraction cannot wrap. Once the
            // slot is full n is 0, later parts add nothing, and the last byte stays the
            // terminating zero.
            const size_t n = std::min(std::strlen(part), sizeof(FIP_BA_INSTRUCTION) - 1 - used);
            std::memcpy(slot + used, part, n);
            used += n;
        };
        append(alias.prefix);
        append(parameter ? chars(parameter) : "");
        append(")");
        return;
    }
}

bool read_scan_table(xmlNode* table, FIP_USERCONF* conf) noexcept
{
    FIP_ARBITER* arbiter = conf->arbiter;
    if (arbiter == nullptr)
        return true;
    // Only programs 1 and 2 have a place in the arbiter record; a table with another number, or
    // with none (read as 0), is skipped without failing the file.
    const uint8_t program = low8(attribute_number(table, "number"));
    if (program != 1 && program != 2)
        return true;
    uint16_t count = 0;
    // Every element child counts, whatever its name, because one that is no instruction still
    // takes a slot and keeps the following instructions at their positions.
    if (!count_children(table, nullptr, count))
        return false;
    FIP_BA_INSTRUCTION* slots = nullptr;
    if (count != 0) {
        slots = alloc_zeroed<FIP_BA_INSTRUCTION>(count);
        if (slots == nullptr)
            return false;
    }
    // The table is built completely before the old one is freed, so a failed allocation leaves the
    // arbiter unchanged.
    for_each_indexed_child(table, nullptr, count,
                           [&](xmlNode* item, uint16_t index) { read_instruction(item, slots[index]); });
    if (program == 1) {
        std::free(arbiter->ba_1_instructions);
        arbiter->nb_ba_1_instructions = count;
        arbiter->ba_1_instructions = slots;
    } else {
        std::free(arbiter->ba_2_instructions);
        arbiter->nb_ba_2_instructions = count;
        arbiter->ba_2_instructions = slots;
    }
    return true;
}

// The index in the name list is the code, so "OPTIMIZATION_2" gives 2. Any other text gives 0, the
// same as OPTIMIZATION_0.
uint8_t optimization_code(xmlNode* node) noexcept
{
    static constexpr const char* kNames[] = {"OPTIMIZATION_0", "OPTIMIZATION_1", "OPTIMIZATION_2", "OPTIMIZATION_3"};
    const XmlString text = content(node);
    if (!text)
        return 0;
    for (uint8_t code = 0; code < 4; ++code)
        if (std::strcmp(chars(text), kNames[code]) == 0)
            return code;
    return 0;
}

bool read_arbiter(xmlNode* node, FIP_USERCONF* conf) noexcept
{
    FIP_ARBITER* arbiter = conf->arbiter;
    // Without an arbiter record there is nowhere to store the values; that counts as success and
    // the rest of the station is still read.
    if (arbiter == nullptr)
        return true;
    bool ok = true;
    // After a failed scan table, further tables are skipped so that ok cannot turn true again. The
    // simple fields are still read.
    for_each_child(node, [&](xmlNode* child) {
        if (name_is(child, "BAMaxSubscriberNumber"))
            arbiter->ba_max_subscriber_number = low8(content_number(child));
        else if (name_is(child, "BAPriority"))
            arbiter->ba_priority = low8(content_number(child));
        else if (name_is(child, "BAMaxPriority"))
            arbiter->ba_max_priority = low8(content_number(child));
        else if (name_is(child, "BAOptimization"))
            arbiter->ba_optimization = optimization_code(child);
        else if (name_is(child, "BAScanTable") && ok)
            ok = read_scan_table(child, conf);
    });
    return ok;
}

// FRAME_TYPE_FIP is the fallback for any text other than the two names, an empty one included.
uint8_t frame_type_code(xmlNode* node) noexcept
{
    if (content_equals(node, "WorldFIP"))
        return FRAME_TYPE_WORLDFIP;
    if (content_equals(node, "SlowFIP"))
        return FRAME_TYPE_SLOWFIP;
    return FRAME_TYPE_FIP;
}

bool read_station_configuration(xmlDoc* doc, xmlNode* root, FIP_USERCONF* conf) noexcept
{
    bool ok = true;
    // conf must already hold its station record, since subscriber fields are written straight
    // through this_station. The first failing list stops all later elements from being read, and
    // the caller then drops the whole configuration.
    for_each_child(root, [&](xmlNode* child) {
        if (!ok)
            return;
        if (name_is(child, "SubscriberName")) {
            copy_content(conf->this_station->subscriber_name, child);
        } else if (name_is(child, "SubscriberNumber")) {
            conf->this_station->subscriber_number = low8(content_number(child));
        } else if (name_is(child, "Speed")) {
            conf->speed = low8(content_number(child));
        } else if (name_is(child, "TSlot")) {
            conf->t_slot = low8(content_number(child));
        } else if (name_is(child, "Silence")) {
            conf->silence = low8(content_number(child));
        } else if (name_is(child, "TurnAround")) {
            conf->turn_around = low8(content_number(child));
        } else if (name_is(child, "FrameType")) {
            conf->frame_type = frame_type_code(child);
        } else if (name_is(child, "BusArbiter")) {
            // Cleared first, so an element without enabled="true" switches the arbiter off, and
            // its scan tables are not read at all.
            conf->is_arbiter = 0;
            if (attribute_flag(child, "enabled")) {
                conf->is_arbiter = 1;
                ok = read_arbiter(child, conf);
            }
        } else if (name_is(child, "Messages")) {
            ok = read_messages(doc, child, conf);
        } else if (name_is(child, "Variables")) {
            ok = read_variables(doc, child, conf);
        } else if (name_is(child, "Tags")) {
            ok = read_tags(doc, child, conf);
        }
    });
    return ok;
}

// The whole file in a buffer of exactly its size; false for anything that
// is not a readable, non-empty regular file of a size libxml2 accepts, and
// for a file whose size changed while it was read.
bool read_xml_file(const char* path, ByteBuffer& buffer, int& size) noexcept
{
    uint64_t file_size = 0;
    FileDescriptor file = open_regular_file(path, file_size);
    if (!file.valid() || file_size == 0 || file_size > static_cast<uint64_t>(INT_MAX))
        return false;
    buffer.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(file_size))));
    if (!buffer || !read_fully(file.get(), buffer.get(), static_cast<size_t>(file_size)) || !at_end(file.get()))
        return false;
    if (!file.close())
        return false;
    size = static_cast<int>(file_size);
    return true;
}

// ---------------------------------------------------------------------------
// .cnf file
// ---------------------------------------------------------------------------

constexpr char kCnfMagic[] = "RAVOD 4.00";  // with its terminating zero: 11 bytes
// sizeof counts the terminating zero, so the comparison covers that byte too: a file that goes on
// with another character right after the text does not match.
constexpr size_t kCnfMagicSize = sizeof(kCnfMagic);
constexpr size_t kCnfSkippedSize = 262;
constexpr size_t kCnfInstructionSize = 15;
constexpr size_t kCnfMessageSize = 527;
constexpr size_t kCnfStationSize = 34;
constexpr size_t kCnfVariableSize = 566;
static_assert(kCnfMagicSize == 11, "magic and its zero byte");
static_assert(kCnfInstructionSize < sizeof(FIP_BA_INSTRUCTION), "a record text fits its slot");

// Low byte first, whatever the byte order of the machine: the bytes 0x34 0x12 give 0x1234.
uint16_t le16(const uint8_t* p) noexcept
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Sequential reader that knows how many bytes the file still holds, so that
// a count is checked against the file before anything is allocated for it.
class CnfReader {
public:
    // Borrows the descriptor without closing it, so the file must stay open as long as the reader
    // is used. size must be the number of bytes from the current position to the end.
    CnfReader(int fd, uint64_t size) noexcept
        : fd_(fd)
        , remaining_(size)
    {
    }

    bool read(uint8_t* buffer, size_t count) noexcept
    {
        // A request beyond the end of the file fails before any byte is read. After a failed read
        // the position is not defined for further use, and callers give up.
        if (count > remaining_ || !read_fully(fd_, buffer, count))
            return false;
        remaining_ -= count;
        return true;
    }

    bool read_count(uint16_t& count) noexcept
    {
        uint8_t bytes[2];
        if (!read(bytes, sizeof bytes))
            return false;
        count = le16(bytes);
        return true;
    }

    // `count` records of `size` bytes into a scratch buffer (none for 0).
    bool read_records(uint16_t count, size_t size, ByteBuffer& records) noexcept
    {
        records.reset();
        if (count == 0)
            return true;
        // Computed in 64 bits and compared with the rest of the file before malloc. A count of
        // 65535 with 566-byte records asks for 37,092,810 bytes, so a short file with a large
        // count fails without the allocation.
        const uint64_t total = static_cast<uint64_t>(count) * size;
        if (total > remaining_)
            return false;
        records.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total))));
        return records && read(records.get(), static_cast<size_t>(total));
    }

private:
    int fd_;
    uint64_t remaining_;
};

// Works as NewList does: ok with a count of 0 is an empty program, and the receiver takes over the
// slots.
struct NewProgram {
    bool ok;
    uint16_t count;
    FIP_BA_INSTRUCTION* slots;
};

NewProgram read_cnf_program(CnfReader& reader) noexcept
{
    uint16_t count = 0;
    ByteBuffer records;
    if (!reader.read_count(count) || !reader.read_records(count, kCnfInstructionSize, records))
        return {false, 0, nullptr};
    if (count == 0)
        return {true, 0, nullptr};
    FIP_BA_INSTRUCTION* slots = alloc_zeroed<FIP_BA_INSTRUCTION>(count);
    if (slots == nullptr)
        return {false, 0, nullptr};
    for (size_t i = 0; i < count; ++i) {
        const char* text = reinterpret_cast<const char*>(records.get() + i * kCnfInstructionSize);
        // A text may fill all 15 bytes without a zero, so strnlen stops at the record's end. The
        // slot is larger and was zeroed, which leaves the copy terminated.
        std::memcpy(slots[i], text, strnlen(text, kCnfInstructionSize));
    }
    return {true, count, slots};
}

bool read_cnf_messages(CnfReader& reader, FIP_USERCONF* conf) noexcept
{
    uint16_t count = 0;
    ByteBuffer records;
    if (!reader.read_count(count) || !reader.read_records(count, kCnfMessageSize, records))
        return false;
    conf->nb_messages = count;
    if (count == 0)
        return true;
    FIP_USERMSG* messages = alloc_zeroed<FIP_USERMSG>(count);
    if (messages == nullptr)
        return false;
    conf->messages = messages;
    // Only these fields are taken from the 527-byte record; the others, such as name and channel,
    // keep the zero from the allocation.
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* record = records.get() + i * kCnfMessageSize;
        FIP_USERMSG& message = messages[i];
        message.source_identifier = le16(record + 0);
        message.destination_identifier = le16(record + 2);
        message.source_segment = record[8];
        message.destination_segment = record[9];
        message.type = record[522];
    }
    return true;
}

// The 34 bytes are read as one block even though few are used, which leaves the reader exactly at
// the variable count that follows.
bool read_cnf_station(CnfReader& reader, FIP_USERCONF* conf) noexcept
{
    uint8_t record[kCnfStationSize];
    if (!reader.read(record, sizeof record))
        return false;
    // 16-bit fields cut to their low byte; turn-around comes before silence.
    conf->speed = record[2];
    conf->t_slot = record[4];
    conf->turn_around = record[6];
    conf->silence = record[8];
    conf->frame_type = record[27];
    return true;
}

// record must hold a full 566-byte variable. The offsets are fixed positions in the file, not
// those of FIP_USERVAR, so the record cannot simply be copied over the structure.
void convert_cnf_variable(const uint8_t* record, FIP_USERVAR& variable) noexcept
{
    variable.identifier = le16(record + 0);
    variable.pdu = le16(record + 512);
    variable.length = le16(record + 514);
    variable.msg_channel = le16(record + 516);
    variable.type = record[556];
    variable.refreshment_type = record[557];
    variable.promptitude_type = record[558];
    variable.messages_service = record[559];
    variable.refreshment_period = le16(record + 560);
    variable.promptitude_period = le16(record + 562);
}

// Reads the parts strictly in file order, since the reader only moves forward: header, program 1,
// program 2, messages, station, variables. Any failed part makes the whole read return null. Bytes
// after the last variable are not looked at.
UserConfPtr read_cnf(const char* path) noexcept
{
    UserConfPtr conf(varnex::new_user_conf());
    if (!conf)
        return nullptr;
    uint64_t size = 0;
    FileDescriptor file = open_regular_file(path, size);
    if (!file.valid())
        return nullptr;
    CnfReader reader(file.get(), size);

    uint8_t header[kCnfMagicSize + kCnfSkippedSize];
    // The header is 273 bytes, 11 for the magic and 262 that are read only to get past them.
    if (!reader.read(header, sizeof header) || std::memcmp(header, kCnfMagic, kCnfMagicSize) != 0)
        return nullptr;

    FIP_ARBITER* arbiter = conf->arbiter;
    const NewProgram program1 = read_cnf_program(reader);
    if (!program1.ok)
        return nullptr;
    // Program 1 is stored in conf before program 2 is read; otherwise a failure there would lose
    // the only pointer to its slots.
    arbiter->nb_ba_1_instructions = program1.count;
    arbiter->ba_1_instructions = program1.slots;
    const NewProgram program2 = read_cnf_program(reader);
    if (!program2.ok)
        return nullptr;
    arbiter->nb_ba_2_instructions = program2.count;
    arbiter->ba_2_instructions = program2.slots;

    // The || keeps the file order: messages first, then the station record, which is not read when
    // the messages fail.
    if (!read_cnf_messages(reader, conf.get()) || !read_cnf_station(reader, conf.get()))
        return nullptr;
    // Set to a fixed value, as no field read above supplies this number.
    arbiter->ba_max_subscriber_number = 255;

    uint16_t count = 0;
    ByteBuffer records;
    if (!reader.read_count(count) || !reader.read_records(count, kCnfVariableSize, records))
        return nullptr;
    // All bytes are in the scratch buffer by now, so the file can be closed before the records are
    // converted.
    if (!file.close())
        return nullptr;
    conf->nb_variables = count;
    if (count != 0) {
        FIP_USERVAR* variables = alloc_zeroed<FIP_USERVAR>(count);
        if (variables == nullptr)
            return nullptr;
        conf->variables = variables;
        for (size_t i = 0; i < count; ++i)
            convert_cnf_variable(records.get() + i * kCnfVariableSize, variables[i]);
    }
    return conf;
}

}  // namespace

// ---------------------------------------------------------------------------
// Interface
// ---------------------------------------------------------------------------

extern "C" {

// Returns -1, 0 or 1 as qsort and bsearch expect. Each argument must point to at least two
// readable bytes, taken as a number in the machine's byte order; memcpy lets them sit at any
// alignment.
int IDCompare(const void* first, const void* second)
{
    uint16_t a = 0;
    uint16_t b = 0;
    std::memcpy(&a, first, sizeof a);
    std::memcpy(&b, second, sizeof b);
    if (a < b)
        return -1;
    return a > b ? 1 : 0;
}

// Does nothing when element or conf is null. The result of read_variables is dropped: if the new
// list cannot be made, conf keeps its old one.
void parseVariables(xmlDoc* doc, xmlNode* element, FIP_USERCONF* conf)
{
    if (element != nullptr && conf != nullptr)
        read_variables(doc, element, conf);
}

void parseMessages(xmlDoc* doc, xmlNode* element, FIP_USERCONF* conf)
{
    if (element != nullptr && conf != nullptr)
        read_messages(doc, element, conf);
}

void parseTags(xmlDoc* doc, xmlNode* element, FIP_USERCONF* conf)
{
    if (element != nullptr && conf != nullptr)
        read_tags(doc, element, conf);
}

// Fills a record that already exists: the list must have been allocated and index must lie below
// nb_variables, otherwise nothing happens. The list is not sorted again afterwards, even if the
// identifier changes.
void parseVariable(xmlDoc*, xmlNode* element, FIP_USERCONF* conf, uint16_t index)
{
    if (element != nullptr && conf != nullptr && conf->variables != nullptr && index < conf->nb_variables)
        read_variable(element, conf->variables[index]);
}

// The same contract for messages: an index at or past nb_messages is ignored, so a count of 0
// accepts none.
void parseMessage(xmlDoc*, xmlNode* element, FIP_USERCONF* conf, uint16_t index)
{
    if (element != nullptr && conf != nullptr && conf->messages != nullptr && index < conf->nb_messages)
        read_message(element, conf->messages[index]);
}

// The type id is resolved again on each call, from the type name the record holds after the
// element has been read.
void parseTag(xmlDoc*, xmlNode* element, FIP_USERCONF* conf, uint16_t index)
{
    if (element != nullptr && conf != nullptr && conf->tags != nullptr && index < conf->nb_tags)
        read_tag(element, conf->tags[index]);
}

// Reads the arbiter fields without looking at the enabled attribute and without setting
// is_arbiter; read_station_configuration does both.
void parseArbiter(xmlDoc*, xmlNode* element, FIP_USERCONF* conf)
{
    if (element != nullptr && conf != nullptr)
        read_arbiter(element, conf);
}

// The table's own number attribute, not the caller, decides which of the two programs is replaced.
void parseScrutationTable(xmlDoc*, xmlNode* element, FIP_USERCONF* conf)
{
    if (element != nullptr && conf != nullptr)
        read_scan_table(element, conf);
}

FIP_USERCONF* xml_to_fipuserconf(const char* path)
{
    if (path == nullptr)
        return nullptr;
    UserConfPtr conf(varnex::new_user_conf());
    if (!conf)
        return nullptr;
    init_parser();
    ByteBuffer buffer;
    int size = 0;
    if (!read_xml_file(path, buffer, size))
        return nullptr;
    if (!attributes_within_bound(buffer.get(), size_t(size)))
        return nullptr;
    const XmlDocPtr doc = parse_document(buffer.get(), size);
    buffer.reset();
    if (!doc)
        return nullptr;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || !name_is(root, "StationConfiguration"))
        return nullptr;
    if (!read_station_configuration(doc.get(), root, conf.get()))
        return nullptr;
    return conf.release();
}

FIP_USERCONF* cnf_to_fipuserconf(const char* path)
{
    if (path == nullptr)
        return nullptr;
    // Hands the configuration to the caller, or gives null, since releasing an empty pointer
    // returns null.
    return read_cnf(path).release();
}

}  // extern "C"
