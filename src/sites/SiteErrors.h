#pragma once

#include "core/Exceptions.h"

#include <string>

namespace tlv {

// Errors of the site collection and a site's activity; the front ends catch them.

class EKTSiteIDNotFound : public Exception {
public:
    explicit EKTSiteIDNotFound(int siteID)
        : Exception("SiteID " + std::to_string(siteID) + " not found") {}
};

class EKTAlreadyRunning : public Exception {
public:
    EKTAlreadyRunning() : Exception("Site already running") {}
};

class ESiteIDNotFound : public Exception {
public:
    explicit ESiteIDNotFound(int siteID)
        : Exception("Site #" + std::to_string(siteID) + " not found") {}
};

class EKTNotAllIdle : public Exception {
public:
    EKTNotAllIdle() : Exception("Not all sites are idle") {}
};

} // namespace tlv
