#include "cli/RecordCommands.h"

#include "cli/CliSupport.h"

namespace tlv::cli {

int PruneCopies(const TCommandLine& c) { throw ECliUsage(c.Command + " is not available yet"); }

} // namespace tlv::cli
