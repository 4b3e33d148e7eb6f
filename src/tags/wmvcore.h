#pragma once
// The Windows Media attribute editor: open a file's header, list, find, change, add and delete
// its attributes, write them back and close. Built on TagLib's ASF support.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tags/byteorder_unit.h"

namespace melvane {

using HRESULT = std::int32_t;
inline constexpr HRESULT WM_S_OK = 0;
inline constexpr HRESULT WM_E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT WM_E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT WM_E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);  // no file open
inline constexpr HRESULT WM_E_FILE_OPEN_FAILED = static_cast<HRESULT>(0xC00D001Du);
inline constexpr HRESULT WM_E_ATTRIBUTE_READ_ONLY = static_cast<HRESULT>(0xC00D0BD6u);
inline constexpr HRESULT WM_E_FILE_WRITE = static_cast<HRESULT>(0xC00D0BB9u);

inline bool WMFailed(HRESULT hr) { return hr < 0; }

// Stream number meaning "the whole file" when attributes are listed or searched.
inline constexpr std::uint16_t kWMAllStreams = 0xFFFF;

// Attribute data types and the layout of their values (numbers little-endian):
//   DWORD 4 bytes, STRING UTF-16LE without terminator, BINARY as stored, BOOL 4 bytes (0 or 1),
//   QWORD 8 bytes, WORD 2 bytes, GUID 16 bytes.
enum WMT_ATTR_DATATYPE : std::uint16_t {
    WMT_TYPE_DWORD = 0,
    WMT_TYPE_STRING = 1,
    WMT_TYPE_BINARY = 2,
    WMT_TYPE_BOOL = 3,
    WMT_TYPE_QWORD = 4,
    WMT_TYPE_WORD = 5,
    WMT_TYPE_GUID = 6,
};

struct WMAttribute {
    std::string name;  // as stored
    WMT_ATTR_DATATYPE type = WMT_TYPE_STRING;
    std::uint16_t language = 0;
    TBytes value;
};

// The editor operations. Indices count over all attributes of the open file, in the order
// GetAttributeByIndexEx lists them, whatever stream is named; deleting an attribute moves the
// later ones down by one. The stream number only narrows counting and searching by name
// (kWMAllStreams: every attribute). Names are found without regard to the case of a to z.
class IWMMetadataEditor {
public:
    virtual ~IWMMetadataEditor() = default;
    virtual HRESULT Open(const std::string& fileName) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT Flush() = 0;
    virtual HRESULT GetAttributeCountEx(std::uint16_t stream, std::uint16_t& count) = 0;
    virtual HRESULT GetAttributeByIndexEx(std::uint16_t stream, std::uint16_t index,
                                          WMAttribute& attribute) = 0;
    virtual HRESULT GetAttributeIndices(std::uint16_t stream, const std::string& name,
                                        std::vector<std::uint16_t>& indices) = 0;
    virtual HRESULT ModifyAttribute(std::uint16_t stream, std::uint16_t index,
                                    WMT_ATTR_DATATYPE type, std::uint16_t language,
                                    const TBytes& value) = 0;
    virtual HRESULT AddAttribute(std::uint16_t stream, const std::string& name,
                                 std::uint16_t& index, WMT_ATTR_DATATYPE type,
                                 std::uint16_t language, const TBytes& value) = 0;
    virtual HRESULT DeleteAttribute(std::uint16_t stream, std::uint16_t index) = 0;
};

// The editor is part of the program, so loading always succeeds; both exist so that callers
// keep the load/unload steps of a run-time binding.
bool LoadWMVCore();
void UnloadWMVCore();

// A new editor with no file open.
HRESULT WMCreateEditor(std::unique_ptr<IWMMetadataEditor>& editor);

// Value layouts of the numeric types and of texts.
TBytes WMDWordValue(std::uint32_t value);
TBytes WMQWordValue(std::uint64_t value);
TBytes WMStringValue(const std::string& utf8);
std::uint64_t WMNumberOf(const TBytes& value);       // little-endian, up to 8 bytes
std::string WMStringOf(const TBytes& value);         // UTF-16LE to UTF-8, up to a terminator

}  // namespace melvane
