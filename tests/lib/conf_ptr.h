// A station configuration read by a test, freed through the record store as
// a handle would free it.
#ifndef TESTS_LIB_CONF_PTR_H
#define TESTS_LIB_CONF_PTR_H

#include <memory>

#include "lib/VarnexMemMng.h"
#include "lib/varnex.h"

inline void free_conf(FIP_USERCONF* conf)
{
    VARNEX_SESSION holder{};
    holder.fipuser_conf = conf;
    clearFipUserConf(&holder);
}

struct ConfDeleter {
    void operator()(FIP_USERCONF* conf) const { free_conf(conf); }
};
using ConfPtr = std::unique_ptr<FIP_USERCONF, ConfDeleter>;

#endif
