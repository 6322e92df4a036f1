#include "engine/engine_values.h"

#include "engine/object_families.h"

namespace vek {

namespace {
constexpr ObjectRow kRows[] = {
    {"getinterqual", make<GetInterQual>},
    {"getbuffersize", make<GetBufferSize>},
    {"s_rate", make<SampleRateValue>},
    {"k_rate", make<ControlRateValue>},
};
}  // namespace

const ObjectFamily kEngineValueObjects{kRows};

}  // namespace vek
