#pragma once
// The vocabulary every fingerprint component shares: the fingerprint record, the sample callback
// through which the input decoders hand samples to the fingerprint computation, the decoder
// kinds, the numeric constants, and the text form of a fingerprint.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace melvane {

// Weight of the newest sample in the smoothing filter of the fingerprint computation.
inline constexpr double afpFilterFactor = 0.5;
// Group size of the quick comparison sequences.
inline constexpr int32_t afpQuickStep = 20;
// Code of the character "0": offset of the text form of a fingerprint.
inline constexpr int32_t afpCharBase = 48;
// Largest value that the text form can carry.
inline constexpr int32_t afpCharMax = 200;

// Revision character of the fingerprints computed here; stored records from afpMinRevision on
// are accepted.
inline constexpr char16_t afpRevision = u'6';
inline constexpr char16_t afpMinRevision = u'5';

// Kinds of fingerprint (RAFP::typ).
inline constexpr char16_t afpTypAudio = u'A';
inline constexpr char16_t afpTypImage = u'I';
inline constexpr char16_t afpTypNone = u' ';

// A sequence of fingerprint values. Shared and immutable: copies share one reference-counted
// array, and a filled array is never modified again, so fingerprints can be handed between
// threads and table rows without copying. To change values, build a new array.
class RAFPValArray {
public:
    using value_type = uint8_t;
    using const_iterator = std::vector<uint8_t>::const_iterator;

    RAFPValArray() = default;
    explicit RAFPValArray(std::vector<uint8_t> values);
    RAFPValArray(std::initializer_list<uint8_t> values);

    std::size_t size() const noexcept { return values_ ? values_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    uint8_t operator[](std::size_t i) const noexcept { return (*values_)[i]; }
    const uint8_t* data() const noexcept { return values_ ? values_->data() : nullptr; }
    const std::vector<uint8_t>& values() const noexcept;
    const_iterator begin() const noexcept { return values().begin(); }
    const_iterator end() const noexcept { return values().end(); }

    // Number of RAFPValArray objects sharing this array (0 for an empty default array).
    long use_count() const noexcept { return values_.use_count(); }
    // True when both share the very same array object.
    bool SharesWith(const RAFPValArray& other) const noexcept {
        return values_ && values_ == other.values_;
    }

    friend bool operator==(const RAFPValArray& a, const RAFPValArray& b) noexcept {
        return a.values() == b.values();
    }

private:
    std::shared_ptr<const std::vector<uint8_t>> values_;
};

// The fingerprint record. A plain value: copying copies typ, loaded and internalRefCount and
// shares the two arrays. A default-constructed record is the empty state.
struct RAFP {
    RAFPValArray p1;             // audio: relative loudness per quarter second
    RAFPValArray p2;             // audio: relative high-frequency share per quarter second
    char16_t typ = afpTypNone;   // afpTypAudio, afpTypImage or afpTypNone
    bool loaded = false;         // p1 and p2 hold valid data
    int32_t internalRefCount = 0;  // users of this record while it is a comparison table row

    // Back to the empty state: typ " ", both arrays empty, not loaded, no users.
    void Clear() { *this = RAFP(); }

    friend bool operator==(const RAFP& a, const RAFP& b) noexcept {
        return a.typ == b.typ && a.loaded == b.loaded &&
               a.internalRefCount == b.internalRefCount && a.p1 == b.p1 && a.p2 == b.p2;
    }
};

// Row tables of the comparison component.
using RAFPcompdataarray = std::vector<RAFP>;

// The sample callback: an object plus a procedure, called once per sample of the first channel
// in stream order with the stream's sampling rate (the same on every call of one run).
//
// A receiver may in addition offer a block procedure that takes many samples in one call; the
// decoders then hand over runs of samples with it, which saves one indirect call per sample.
// Delivering a block is the same as calling the sample procedure for each of its samples in
// order. The block procedure returns false when the receiver needs no further samples; a
// decoder may then stop reading early and end as if the input had ended.
class PcbSampleprocessing {
public:
    using SampleProc = void (*)(void* object, int16_t sample, int32_t samplespersec);
    using BlockProc = bool (*)(void* object, const int16_t* samples, std::size_t count,
                               int32_t samplespersec);

    PcbSampleprocessing() = default;
    PcbSampleprocessing(void* object, SampleProc sample, BlockProc block = nullptr)
        : object_(object), sample_(sample), block_(block) {}

    // A callback that calls `receiver(sample, samplespersec)` for every sample; `receiver`
    // must outlive the callback.
    template <class Receiver>
    static PcbSampleprocessing ForEachSample(Receiver& receiver) {
        return PcbSampleprocessing(&receiver, [](void* o, int16_t s, int32_t r) {
            (*static_cast<Receiver*>(o))(s, r);
        });
    }

    explicit operator bool() const noexcept { return sample_ != nullptr; }

    void operator()(int16_t sample, int32_t samplespersec) const {
        sample_(object_, sample, samplespersec);
    }

    // Hands over `count` samples in order; false when the receiver wants no more.
    bool Deliver(const int16_t* samples, std::size_t count, int32_t samplespersec) const {
        if (block_ != nullptr) return block_(object_, samples, count, samplespersec);
        for (std::size_t i = 0; i < count; ++i) sample_(object_, samples[i], samplespersec);
        return true;
    }

private:
    void* object_ = nullptr;
    SampleProc sample_ = nullptr;
    BlockProc block_ = nullptr;
};

// Decoder kinds, in their stored order (ordinal values 0, 1, 2).
enum class RAfpDecodertype : int32_t {
    dtACM = 0,      // the built-in codec layer (MP3, non-PCM WAV); the default
    dtExtFile = 1,  // external decoder command writes a temporary WAV file
    dtExtPipe = 2,  // external decoder command writes WAV to its standard output
};
inline constexpr RAfpDecodertype dtACM = RAfpDecodertype::dtACM;
inline constexpr RAfpDecodertype dtExtFile = RAfpDecodertype::dtExtFile;
inline constexpr RAfpDecodertype dtExtPipe = RAfpDecodertype::dtExtPipe;

// Text form: each value v becomes the character with code afpCharBase + min(v, afpCharMax),
// written as UTF-8 (codes from 128 on take two bytes). typ receives afp.typ.
void AfpToStr(const RAFP& afp, char16_t& typ, std::string& text1, std::string& text2);

// Reads the text form back: value i is the low 8 bits of (the low 8 bits of UTF-16 code unit i
// minus afpCharBase). The text is not checked; any text gives a loaded fingerprint. A byte that
// does not belong to a valid UTF-8 sequence counts as one character U+FFFD.
void StrToAfp(char16_t typ, const std::string& text1, const std::string& text2, RAFP& afp);

}  // namespace melvane
