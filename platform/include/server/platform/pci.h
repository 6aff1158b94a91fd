/* PCI server library of the real-time OS: find, attach and describe the
 * functions on the PCI bus. On this host the bus holds the functions that
 * the simulated hardware registered (platform/hw_provider.h). */
#ifndef PLATFORM_PCI_H
#define PLATFORM_PCI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bus/device/function number: bus << 8 | device << 3 | function. */
typedef uint32_t pci_bdf_t;
typedef uint16_t pci_vid_t;
typedef uint16_t pci_did_t;
typedef uint16_t pci_ssvid_t;
typedef uint16_t pci_ssid_t;
typedef uint32_t pci_ccode_t;
typedef uint8_t pci_capid_t;
typedef int32_t pci_irq_t;
typedef uint32_t pci_attachFlags_t;

typedef struct pci_cap_s* pci_cap_t; /* owned by the PCI server: do not free */
typedef struct pci_devhdl_s* pci_devhdl_t;

typedef enum {
    PCI_ERR_OK = 0,
    PCI_ERR_ENODEV = 19,           /* no such device, or index out of range */
    PCI_ERR_EINVAL = 22,           /* bad argument */
    PCI_ERR_ENOMEM = 12,           /* capacity given is too small */
    PCI_ERR_ATTACH_EXCLUSIVE = 16, /* attached exclusively by another owner */
    PCI_ERR_ATTACH_FAILED = 5,     /* the function refused the attach */
    PCI_ERR_NOT_OWNER = 1,         /* the handle does not own the function */
    PCI_ERR_READ_FAILED = 74       /* a configuration-space read failed */
} pci_err_t;

static const pci_bdf_t PCI_BDF_NONE = 0xFFFFFFFFu;

enum { PCI_VID_ANY = 0xFFFF, PCI_DID_ANY = 0xFFFF, PCI_CCODE_ANY = 0xFFFFFF };

/* Attach flags: owner of the function; exclusive: no other attach meanwhile. */
enum { pci_attachFlags_OWNER = 0x1, pci_attachFlags_EXCLUSIVE = 0x2, pci_attachFlags_EXCLUSIVE_OWNER = 0x3 };

/* Request types of capability enable and base-address reads. */
typedef enum {
    pci_reqType_e_MANDATORY = 100,
    pci_reqType_e_ADVISORY = 101,
    pci_reqType_e_UNSPECIFIED = 102
} pci_reqType_e;
typedef pci_reqType_e pci_reqType_t;

typedef enum { pci_asType_e_NONE = 0, pci_asType_e_MEM = 1, pci_asType_e_IO = 2 } pci_asType_e;
typedef enum { pci_asAttr_e_NONE = 0, pci_asAttr_e_64BIT = 0x1, pci_asAttr_e_PREFETCH = 0x2 } pci_asAttr_e;

/* One base address register. */
typedef struct {
    uint64_t addr;     /* physical base */
    uint64_t size;     /* bytes */
    pci_asType_e type; /* memory or I/O */
    pci_asAttr_e attr;
    int32_t bar_num; /* index of the register (0 to 5) */
    uint32_t reserved;
} pci_ba_t;

/* The idx-th function (from 0) matching the vendor, device and class code
 * (PCI_*_ANY matches all), or PCI_BDF_NONE. */
pci_bdf_t pci_device_find(unsigned idx, pci_vid_t vid, pci_did_t did, pci_ccode_t classcode);

pci_err_t pci_device_read_did(pci_bdf_t bdf, pci_did_t* did);
pci_err_t pci_device_read_ssvid(pci_bdf_t bdf, pci_ssvid_t* ssvid);
pci_err_t pci_device_read_ssid(pci_bdf_t bdf, pci_ssid_t* ssid);

/* Attaches the function; null on failure with *err (err may be null). */
pci_devhdl_t pci_device_attach(pci_bdf_t bdf, pci_attachFlags_t flags, pci_err_t* err);
pci_err_t pci_device_detach(pci_devhdl_t hdl);

/* Capabilities by index (from 0): PCI_ERR_ENODEV past the last one. */
pci_err_t pci_device_read_capid(pci_bdf_t bdf, pci_capid_t* capid, unsigned idx);
pci_err_t pci_device_read_cap(pci_bdf_t bdf, pci_cap_t* cap, unsigned idx);
pci_err_t pci_device_cfg_cap_enable(pci_devhdl_t hdl, pci_reqType_t reqtype, pci_cap_t cap);

/* *nba / *nirq: on entry the room in the array, on return the entries filled
 * (the first *nba of them when the function has more). */
pci_err_t pci_device_read_ba(pci_devhdl_t hdl, int32_t* nba, pci_ba_t* ba, pci_reqType_t reqtype);
pci_err_t pci_device_read_irq(pci_devhdl_t hdl, int32_t* nirq, pci_irq_t* irq);

#ifdef __cplusplus
}
#endif

#endif
