#pragma once

#include "shell/asset_table.hpp"

namespace pelmor {

// The page's files embedded into the program. Defined by the source that the asset generator
// writes when the program is built; only the program itself links it.
const AssetTable& embedded_asset_table();

} // namespace pelmor
