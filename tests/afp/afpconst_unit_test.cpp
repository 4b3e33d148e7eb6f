/*
 * Checks the fingerprint record RAFP, its conversion to and from text, and the wrapper that hands
 * decoded samples to a receiver. Copies of a record share its two value arrays, so some tests
 * watch the share count as copies come and go. AfpToStr and StrToAfp are tested singly and as a
 * pair: writing caps a value at 200, adds 48 and stores the code as UTF-8, while reading takes the
 * low 8 bits of each UTF-16 unit and subtracts 48.
 */
#include "afp/afpconst_unit.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace melvane {
namespace {

TEST(AfpConst, ConstantsAndDecoderOrder) {
    EXPECT_EQ(afpFilterFactor, 0.5);
    EXPECT_EQ(afpQuickStep, 20);
    EXPECT_EQ(afpCharBase, 48);
    EXPECT_EQ(afpCharMax, 200);
    EXPECT_EQ(static_cast<int>(dtACM), 0);
    EXPECT_EQ(static_cast<int>(dtExtFile), 1);
    EXPECT_EQ(static_cast<int>(dtExtPipe), 2);
    EXPECT_EQ(afpRevision, u'6');
}

TEST(AfpConst, DefaultRecordIsTheEmptyState) {
    RAFP afp;
    EXPECT_EQ(afp.typ, u' ');
    EXPECT_TRUE(afp.p1.empty());
    EXPECT_TRUE(afp.p2.empty());
    EXPECT_FALSE(afp.loaded);
    EXPECT_EQ(afp.internalRefCount, 0);

    // The record is filled with other values first, so that Clear has something to undo.
    afp.typ = u'A';
    afp.p1 = RAFPValArray{1, 2};
    afp.loaded = true;
    afp.internalRefCount = 3;
    afp.Clear();
    EXPECT_EQ(afp, RAFP());
}

TEST(AfpConst, CopiesShareTheArrays) {
    RAFP a;
    a.p1 = RAFPValArray{1, 2, 3};
    a.p2 = RAFPValArray{4, 5, 6};
    a.typ = u'A';
    a.loaded = true;
    RAFP b = a;
    EXPECT_TRUE(b.p1.SharesWith(a.p1));
    EXPECT_TRUE(b.p2.SharesWith(a.p2));
    // The two owners are a and b; the count falls back to 1 below, once b.p1 takes new values.
    EXPECT_EQ(a.p1.use_count(), 2);
    EXPECT_EQ(b.p1.data(), a.p1.data());
    b.internalRefCount = 7;
    EXPECT_EQ(a.internalRefCount, 0);
    // Giving b new values leaves a's arrays alone.
    b.p1 = RAFPValArray{9};
    // The parentheses keep the preprocessor from splitting the braced list into macro arguments at
    // its commas.
    EXPECT_EQ(a.p1, (RAFPValArray{1, 2, 3}));
    EXPECT_EQ(a.p1.use_count(), 1);
}

TEST(AfpConst, SharedArraysAreSafeAcrossThreads) {
    RAFP base;
    base.p1 = RAFPValArray(std::vector<uint8_t>(1000, 7));
    std::vector<std::thread> threads;
    std::vector<long> sums(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it; each thread then writes
        // only its own slot of sums, so no lock is needed.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                RAFP copy = base;
                long sum = 0;
                for (uint8_t v : copy.p1) sum += v;
                sums[t] = sum;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (long s : sums) EXPECT_EQ(s, 7000);
    // The copies made in the threads are gone after the joins, so base is the only owner left; a
    // higher count would mean a lost release.
    EXPECT_EQ(base.p1.use_count(), 1);
}

TEST(AfpConst, AfpToStrWritesCodesAsUtf8) {
    RAFP afp;
    afp.typ = u'A';
    afp.p1 = RAFPValArray{0, 127, 200};
    afp.p2 = RAFPValArray{201, 255, 79};
    char16_t typ = 0;
    std::string t1 = "old", t2 = "old";
    AfpToStr(afp, typ, t1, t2);
    EXPECT_EQ(typ, u'A');
    EXPECT_EQ(t1, "0\xC2\xAF\xC3\xB8");  // "0", U+00AF (175), U+00F8 (248)
    EXPECT_EQ(t2, "\xC3\xB8\xC3\xB8\x7F");  // 201 and 255 are limited to 200; 79 -> code 127
}

TEST(AfpConst, TextFormRoundTrip) {
    std::vector<uint8_t> all;
    for (int v = 0; v <= 200; ++v) all.push_back(static_cast<uint8_t>(v));
    RAFP afp;
    afp.typ = u'I';
    afp.p1 = RAFPValArray(all);
    // p2 is p1 reversed, so a conversion that mixed up the two texts would show.
    afp.p2 = RAFPValArray(std::vector<uint8_t>(all.rbegin(), all.rend()));
    char16_t typ;
    std::string t1, t2;
    AfpToStr(afp, typ, t1, t2);
    RAFP back;
    back.internalRefCount = 5;
    StrToAfp(typ, t1, t2, back);
    EXPECT_EQ(back.typ, u'I');
    EXPECT_TRUE(back.loaded);
    EXPECT_EQ(back.internalRefCount, 0);
    EXPECT_EQ(back.p1, afp.p1);
    EXPECT_EQ(back.p2, afp.p2);
}

TEST(AfpConst, ValuesAboveTheMaximumComeBackAs200) {
    RAFP afp;
    // Both values are capped to 200 and written as code 248, so the text can no longer tell 201
    // from 255.
    afp.p1 = RAFPValArray{201, 255};
    char16_t typ;
    std::string t1, t2;
    AfpToStr(afp, typ, t1, t2);
    RAFP back;
    StrToAfp(typ, t1, t2, back);
    EXPECT_EQ(back.p1, (RAFPValArray{200, 200}));
    EXPECT_EQ(typ, u' ');
}

TEST(AfpConst, EmptyTexts) {
    RAFP afp;
    char16_t typ;
    std::string t1 = "x", t2 = "y";
    AfpToStr(afp, typ, t1, t2);
    EXPECT_EQ(t1, "");
    EXPECT_EQ(t2, "");
    RAFP back;
    StrToAfp(u'A', "", "", back);
    EXPECT_TRUE(back.loaded);
    EXPECT_TRUE(back.p1.empty());
    EXPECT_TRUE(back.p2.empty());
    EXPECT_EQ(back.typ, u'A');
}

TEST(AfpConst, StrToAfpWrapsAndTakesLowBits) {
    struct Case {
        std::string text;
        std::vector<uint8_t> values;
    };
    // Each result is (low 8 bits - 48) modulo 256. A blank gives 32 - 48 = -16, hence 240. A
    // character above U+FFFF counts as two units: D83D gives 0x3D = 61, hence 13, and DE00 gives
    // 0, hence 208.
    const std::vector<Case> cases = {
        {"/", {255}},                   // code 47 wraps to 255
        {" ", {240}},                   // code 32
        {"0A", {0, 17}},
        {"\xC4\x80", {208}},            // U+0100: low 8 bits 0 -> 0 - 48 = 208
        {"\xC5\x81", {17}},             // U+0141: low 8 bits 0x41 = 65 -> 17
        {"\xE2\x82\xAC", {124}},        // U+20AC: low 8 bits 0xAC = 172 -> 124
        {"\xF0\x9F\x98\x80", {13, 208}},  // U+1F600: surrogates D83D, DE00
        {"\xFF", {0xFD - 48}},          // invalid byte: U+FFFD
        {"\xC3", {0xFD - 48}},          // truncated sequence
    };
    for (const auto& c : cases) {
        RAFP afp;
        StrToAfp(u'A', c.text, c.text, afp);
        EXPECT_EQ(afp.p1.values(), c.values) << c.text;
        EXPECT_EQ(afp.p2.values(), c.values) << c.text;
    }
}

TEST(AfpConst, SampleCallbackDeliversInOrder) {
    struct Receiver {
        std::vector<int16_t> samples;
        int32_t rate = 0;
        void operator()(int16_t s, int32_t r) {
            samples.push_back(s);
            rate = r;
        }
    } receiver;
    // The wrapper works on this very receiver, not on a copy: the samples are read back from it
    // below.
    PcbSampleprocessing cb = PcbSampleprocessing::ForEachSample(receiver);
    ASSERT_TRUE(static_cast<bool>(cb));
    cb(5, 44100);
    const int16_t block[] = {-1, 2, -3};
    EXPECT_TRUE(cb.Deliver(block, 3, 44100));
    EXPECT_EQ(receiver.samples, (std::vector<int16_t>{5, -1, 2, -3}));
    EXPECT_EQ(receiver.rate, 44100);
    EXPECT_FALSE(static_cast<bool>(PcbSampleprocessing()));
}

}  // namespace
}  // namespace melvane
