/*
 * ParseConfFile.h - station configuration readers.
 *
 * xml_to_fipuserconf reads an XML station configuration, cnf_to_fipuserconf
 * a fixed-record .cnf file ("RAVOD 4.00"). Both return a new FIP_USERCONF
 * (with its station, arbiter and record arrays, allocated through the record
 * store) or null; they print nothing. clearFipUserConf releases the result
 * once it belongs to a handle, varnex::free_user_conf before. The XML reader
 * refuses a document that declares an entity.
 *
 * Both refuse, before reading it, a file larger than
 * varnex::kMaxStationFileBytes; the XML reader refuses, before parsing, a
 * document with an element of more than varnex::kMaxXmlAttributes attributes
 * (no station file element uses more than three), so that reading time and
 * memory stay linear in the file's size.
 *
 * The element readers work on a libxml2 document; they are declared with
 * libxml2's own structure tags so that this header needs no libxml2 header.
 */
#ifndef PARSECONFFILE_H
#define PARSECONFFILE_H

#include <stdint.h>

#include "varnex.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _xmlDoc;
struct _xmlNode;

FIP_USERCONF* xml_to_fipuserconf(const char* path);
FIP_USERCONF* cnf_to_fipuserconf(const char* path);

/* qsort comparison: the unsigned 16-bit number in the first two bytes of
 * each element (host order); -1, 0 or 1. */
int IDCompare(const void* first, const void* second);

/* One list element ("Variables", "Messages", "Tags"): only its children of
 * the item's name ("Variable", "Message", "Tag") are counted and read; a list
 * longer than a 16-bit count can hold leaves the configuration unchanged
 * (the file reader fails on it, as on a scan table longer than its count). */
void parseVariables(struct _xmlDoc* doc, struct _xmlNode* element, FIP_USERCONF* conf);
void parseMessages(struct _xmlDoc* doc, struct _xmlNode* element, FIP_USERCONF* conf);
void parseTags(struct _xmlDoc* doc, struct _xmlNode* element, FIP_USERCONF* conf);

/* One item element into record `index` of its list (nothing when the index
 * is not below the list's count). */
void parseVariable(struct _xmlDoc* doc, struct _xmlNode* element, FIP_USERCONF* conf, uint16_t index);
void parseMessage(struct _xmlDoc* doc, struct _xmlNode* element, FIP_USERCONF* conf, uint16_t index);
void parseTag(struct _xmlDoc* doc, struct _xmlNode* element, FIP_USERCONF* conf, uint16_t index);

/* The children of an enabled "BusArbiter", and one "BAScanTable". */
void parseArbiter(struct _xmlDoc* doc, struct _xmlNode* element, FIP_USERCONF* conf);
void parseScrutationTable(struct _xmlDoc* doc, struct _xmlNode* element, FIP_USERCONF* conf);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace varnex {
// A station file is a few kilobytes.
constexpr uint64_t kMaxStationFileBytes = uint64_t{64} << 20;
constexpr unsigned kMaxXmlAttributes = 64;
}  // namespace varnex
#endif

#endif /* PARSECONFFILE_H */
