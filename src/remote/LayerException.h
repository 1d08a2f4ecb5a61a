#pragma once

#include "core/Exceptions.h"

namespace tlv {

// Every failure of the remote API layer.
class EKTLayerException : public Exception {
    using Exception::Exception;
};

} // namespace tlv
