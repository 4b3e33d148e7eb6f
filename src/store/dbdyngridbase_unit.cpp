/*
 * Sizes the in-memory arrays of the table: one text array per column plus the row information,
 * held at a common capacity fmrc while ferc counts the rows in use. Setting a row or column count
 * resizes them together. The growth step that rounds the capacity only rises until resetbase sets
 * it back.
 */
#include "store/dbdyngridbase_unit.h"

#include "platform/msgbox.h"

namespace melvane {

TDbDynGridBase::TDbDynGridBase(const std::string& debugname)
    : fcs_Base("TDbDynGrid " + debugname + " cs_Base"), fdebugname(debugname) {}

void TDbDynGridBase::ShowError(const std::string& text) {
    ShowMessageBox(MessageKind::Error, text, MessageButtons::Ok);
}

// Larger tables grow in larger steps: 50000 rows still give 10000, 50001 rows give 50000, so a big
// table is reallocated less often.
int64_t TDbDynGridBase::GrowthStepFor(int64_t n) {
    if (n >= 1000001) return 1000000;
    if (n >= 500001) return 500000;
    if (n >= 100001) return 100000;
    if (n < 50001) return 10000;
    return 50000;
}

void TDbDynGridBase::raisegrowthstep(int64_t n) {
    const int64_t step = GrowthStepFor(n);
    if (step > fdatamemblockcurrent) fdatamemblockcurrent = step;
}

void TDbDynGridBase::setrowcount_i(int64_t value) {
    MELVANE_ASSERT(fcs_Base.IsActive(), "TDbDynGridBase.setrowcount_i() fcs_Base not active!");
    if (value < 0) {
        ShowError(std::string("TDbDynGrid: setrowcount: ") + "Wert unterschreitet 0!" + Quelle());
        return;
    }
    raisegrowthstep(value);
    const int64_t step = fdatamemblockcurrent;
    // Rounded up to whole steps: 10001 rows with a step of 10000 give a capacity of 20000, and
    // zero rows give a capacity of 0.
    const int64_t capacity = value == 0 ? 0 : ((value + step - 1) / step) * step;
    if (capacity != fmrc) {
        fmrc = capacity;
        fdbrowsinf.resize(static_cast<std::size_t>(fmrc));
        for (auto& column : fdaten) column.resize(static_cast<std::size_t>(fmrc));
    }
    // Rows given up are emptied so that a row taken again starts clean.
    for (int64_t r = value; r < ferc && r < fmrc; ++r) {
        fdbrowsinf[static_cast<std::size_t>(r)].clear();
        for (auto& column : fdaten) column[static_cast<std::size_t>(r)].clear();
    }
    ferc = value;
}

void TDbDynGridBase::setcolcount_i(int64_t value) {
    MELVANE_ASSERT(fcs_Base.IsActive(), "TDbDynGridBase.setcolcount_i() fcs_Base not active!");
    if (value < 0) {
        ShowError(std::string("TDbDynGrid: setcolcount: ") + "Wert unterschreitet 0!" + Quelle());
        return;
    }
    fdaten.resize(static_cast<std::size_t>(value));
    // New columns start with empty texts and need fmrc entries, since a row index is used in the
    // column arrays without another size check.
    for (auto& column : fdaten) column.resize(static_cast<std::size_t>(fmrc));
    fdbrowsinf.resize(static_cast<std::size_t>(fmrc));
}

void TDbDynGridBase::resetbase() {
    fdaten.clear();
    fdbrowsinf.clear();
    fdbrowsinfdeleted.clear();
    fdbrowsinfdeletedrowindex = -1;
    fdatamemblockcurrent = kDbInitialGrowthStep;
    fmrc = 0;
    ferc = 0;
    fdbmode = 0;
    fdbnamen.clear();
}

}  // namespace melvane
