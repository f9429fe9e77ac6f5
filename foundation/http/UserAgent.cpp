/*
 * Joins a fixed product word and the build's version macro; without that macro, compilation stops
 * here.
 */
#include "foundation/http/UserAgent.h"

#ifndef TARSEL_BUNDLE_VERSION
#error "TARSEL_BUNDLE_VERSION must be defined by the build"
#endif

namespace tarsel {

std::string tarselBundleVersion() { return TARSEL_BUNDLE_VERSION; }

std::string tarselUserAgent() { return std::string("Tarsel Mac") + ":" + tarselBundleVersion(); }

}  // namespace tarsel
