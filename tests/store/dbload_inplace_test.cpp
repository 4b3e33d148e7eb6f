// Records that lie whole in the read buffer are split where they lie; every other record goes
// through the unit buffer. The general way is the reference: files of every odd shape must give
// the same messages, rows, row information, cells, callbacks and file writes both ways.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "store/dbdyngrid_unit.h"
#include "store_test_util.h"

namespace melvane {
namespace {

using namespace storetest;

// The table with the choice of the split exposed.
class Table : public TDbDynGrid {
public:
    Table(const std::string& name, bool inplace) : TDbDynGrid(name) { Fdbloadinplace = inplace; }
};

std::string Number(int64_t n) {
    std::string s = std::to_string(n);
    return std::string(10 - s.size(), '0') + s;
}

// One unit of an odd kind, chosen by `kind`; `n` numbers the records.
std::string OddUnit(int kind, int64_t n, std::mt19937& rng) {
    const std::string long1(200 + rng() % 3000, 'a' + static_cast<char>(rng() % 26));
    switch (kind) {
        case 0: return Record(Number(n), "0", {"/musik/titel " + std::to_string(n) + ".mp3", "A", long1, "x"});
        case 1: return Record(Number(n), "1", {"geloescht", "A", long1, "x"});  // deleted
        case 2: return Record(Number(n), "0", {"pad", "A", "b", "c"}) + std::string(1 + rng() % 40, '\0');
        case 3: return Record(Number(n), "0", {std::string("mit\0null", 8), "A", "b", "c"});
        case 4: return Record(Number(n), "0", {"st\x01r\x03y\x04", "\x1b", "b\x06", "c"});
        case 5: return " " + Record(Number(n), "0", {"blank before the number", "A", "b", "c"});
        case 6: return Record(Number(n), "0", {"Gr\xC3\xBC\xC3\x9F", "\xFF\xFE invalid", "A", "c"});
        case 7: return Number(n) + "\t0\x05" + "Gr\xFC\xDF\x80\x05" + "ohne BOM\x05";  // 8-bit, fewer fields
        case 8: return Record(Number(n), "0", {"tail", "A", "b", "c"}) + "trailing bytes";
        case 9: return std::string("short\0\0", 7);  // not a record
        case 10: return Record(Number(n), "0", {std::string(110000, 'z'), "A", "b", "c"});  // beyond the unit size
        case 11: return Number(n) + "\t0\x05";  // status only
        default: return Record(Number(n), "0", {"k" + std::to_string(n), "A", "b", "c"});
    }
}

// A file of mostly usual records with odd units in between, over 1 MiB so that records cross
// the borders of the read buffer. `failing` ends it with a record whose status is damaged.
std::string OddFile(uint32_t seed, bool failing) {
    std::mt19937 rng(seed);
    std::string body;
    int64_t records = 0;
    for (int64_t n = 1; body.size() < 1600000; ++n) {
        const int kind = rng() % 3 == 0 ? static_cast<int>(rng() % 12) : 0;
        body += "\x02" + OddUnit(kind, n, rng);
        if (kind != 9) ++records;
    }
    if (failing) body += "\x02" + Record("00000000x1", "0", {"kaputt", "A", "b", "c"});
    // A count that differs from the records, so that the correction is compared too.
    return Header(Number(records + 3), "0000000004", "1010") + body;
}

struct Outcome {
    bool opened = false;
    std::vector<std::string> messages;
    int64_t rows = 0, capacity = 0, step = 0;
    std::vector<std::string> info;
    std::vector<std::vector<std::string>> cells;
    std::vector<std::string> exported;
    std::string fileAfterAdd;
};

Outcome Load(const std::string& bytes, uint8_t mode, bool exporting, bool inplace) {
    TempDir dir;
    WriteBytes(dir.file("t.db"), bytes);
    MessageRecorder rec;
    Outcome o;
    {
        Table t("t", inplace);
        if (exporting) {
            o.opened = t.db_initexport(dir.path, {"t"}, [&](int32_t db, int32_t count, int32_t index, const dbrowdata& rd) {
                std::string line = std::to_string(db) + "|" + std::to_string(count) + "|" + std::to_string(index);
                for (const auto& v : rd) line += "|" + v;
                o.exported.push_back(line);
            });
        } else {
            o.opened = t.db_init(dir.path, {"t"}, mode);
        }
        o.rows = t.rowcount();
        o.capacity = t.intenalmrc();
        o.step = t.growthstep();
        for (int64_t r = 0; r < t.rowcount() && o.opened; ++r) {
            o.info.push_back(t.rowinfo(r));
            std::vector<std::string> row;
            for (int64_t c = 0; c < t.colcount(); ++c) row.push_back(t.getcell(c, r));
            o.cells.push_back(row);
        }
        // A new row takes the first free slot that fits, as the deleted records left them.
        if (o.opened && !exporting) t.db_addrow({"neu", "A", "b", "c"});
    }
    o.fileAfterAdd = ReadBytes(dir.file("t.db"));
    // The folder differs from load to load.
    for (auto m : rec.messages) {
        for (std::size_t at; (at = m.text.find(dir.path)) != std::string::npos;) m.text.replace(at, dir.path.size(), "<dir>");
        o.messages.push_back(m.text);
    }
    return o;
}

TEST(DbLoadInPlace, GivesWhatTheUnitBufferGives) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        for (bool failing : {false, true}) {
            const std::string bytes = OddFile(seed, failing);
            for (int variant = 0; variant < 4; ++variant) {
                const bool exporting = variant == 3;
                const uint8_t mode = variant == 0 ? kDbMemoryNone : variant == 1 ? kDbMemoryIndexed : kDbMemoryAll;
                const Outcome general = Load(bytes, mode, exporting, false);
                const Outcome inplace = Load(bytes, mode, exporting, true);
                const std::string what = "seed " + std::to_string(seed) + (failing ? " failing" : "") +
                                         " variant " + std::to_string(variant);
                EXPECT_EQ(inplace.opened, general.opened) << what;
                EXPECT_EQ(inplace.opened, !failing) << what;
                EXPECT_EQ(inplace.messages, general.messages) << what;
                EXPECT_EQ(inplace.rows, general.rows) << what;
                EXPECT_EQ(inplace.capacity, general.capacity) << what;
                EXPECT_EQ(inplace.step, general.step) << what;
                EXPECT_EQ(inplace.info, general.info) << what;
                EXPECT_EQ(inplace.cells, general.cells) << what;
                EXPECT_EQ(inplace.exported, general.exported) << what;
                EXPECT_TRUE(inplace.fileAfterAdd == general.fileAfterAdd) << what;
                if (!failing) {
                    EXPECT_GT(inplace.rows, 200) << what;
                }
            }
        }
    }
}

}  // namespace
}  // namespace melvane
