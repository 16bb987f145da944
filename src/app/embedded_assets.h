#pragma once

#include "platform/shell/asset_table.h"

namespace quorlen::web {

// The front-end files of this build, generated from web/ at build time.
shell::AssetTable embedded_assets();

}  // namespace quorlen::web
