#include "services/wire_records.h"

namespace zorv {

const WireRecords* wireRecordsFor(std::string_view) { return nullptr; }

} // namespace zorv
