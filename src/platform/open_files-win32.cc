// Windows has no limit of open files of this kind: sockets and files are handles, bounded by
// memory alone.
#include "platform/open_files.h"

namespace platform {

std::uint64_t raise_open_file_limit(std::uint64_t /*wanted*/) { return 0; }

}  // namespace platform
