#include "application/auth/connect_links.h"

namespace nuvari {

Result<void> handle_deep_links(Shell&) { return {}; }

}  // namespace nuvari
