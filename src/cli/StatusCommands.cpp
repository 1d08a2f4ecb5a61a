#include "cli/RecordCommands.h"

#include "cli/CliSupport.h"

namespace tlv::cli {

int ShowStatus(const TCommandLine& c) { throw ECliUsage(c.Command + " is not available yet"); }

int ShowHistory(const TCommandLine& c) { throw ECliUsage(c.Command + " is not available yet"); }

} // namespace tlv::cli
