#pragma once
// The small base of the ID3v1 reader/writer: the outcome of the last operation.
#include <cstdint>
#include <string>

#include "tags/tag_definitions_unit.h"

namespace melvane {

class TSimpleBaseTag {
public:
    TSimpleBaseTag() = default;
    virtual ~TSimpleBaseTag() = default;

    const std::string& error() const { return fError; }
    RTagtyp tagTyp() const { return ftagtyp; }
    std::uint8_t tagVers() const { return ftagvers; }
    std::int32_t tagSize() const { return ftagsize; }
    bool tagPresent() const { return ftagpresent; }

protected:
    std::string fError;
    RTagtyp ftagtyp = RTagtyp::tt_unsupported;
    std::uint8_t ftagvers = 0;
    std::int32_t ftagsize = 0;
    bool ftagpresent = false;
};

}  // namespace melvane
