/*
 * Reads and writes a site definition's fields through the member pointers in kSiteFields. Each
 * function visits the field's variant and takes the branch for the member's type, so the type
 * alone decides how the value is converted. FieldNumber and FieldOutOfRange serve a front end's
 * range check. StoredValue and SetStoredValue convert between a member and the number or text its
 * column holds.
 */
#include "model/SiteFieldTable.h"

namespace tlv {

namespace {

// Merges the lambdas into one visitor whose call operator is overloaded on the member-pointer
// types; the deduction guide below lets Overloaded{...} be written without template arguments.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

using Def = TKeltroSiteDefinition;

// A text that TryParseUSGeneral rejects gives DefaultSiteDate() instead of raising, so one
// unreadable date does not stop the rest of the row from loading.
TDateTime dateFromText(const std::string& text) {
    TDateTime value;
    return TDateTime::TryParseUSGeneral(text, value) ? value : Def::DefaultSiteDate();
}

} // namespace

// Only integer, proxy-type and frequency members give a number; a frequency gives its enumeration
// number (weekly is 1), not its stored text, and the generic branch covers strings, flags and
// dates.
std::optional<int64_t> FieldNumber(const TSiteField& field, const Def& d) {
    return std::visit(Overloaded{
                          [&](int32_t Def::*m) -> std::optional<int64_t> { return d.*m; },
                          [&](TFTPProxyType Def::*m) -> std::optional<int64_t> {
                              return static_cast<int64_t>(d.*m);
                          },
                          [&](TScheduleFrequency Def::*m) -> std::optional<int64_t> {
                              return static_cast<int64_t>(d.*m);
                          },
                          [](auto) -> std::optional<int64_t> { return std::nullopt; },
                      },
                      field.Member);
}

// Walks the table in declared order, so with Port 0 (below its minimum of 1) and FPType 12 both
// set, Port is returned; fields without a number are skipped.
const TSiteField* FieldOutOfRange(const Def& d) {
    for (const TSiteField& field : kSiteFields)
        if (const auto number = FieldNumber(field, d); number && !InRange(field, *number))
            return &field;
    return nullptr;
}

TStoredValue StoredValue(const TSiteField& field, const Def& d) {
    return std::visit(
        Overloaded{
            [&](std::string Def::*m) -> TStoredValue { return d.*m; },
            [&](int32_t Def::*m) -> TStoredValue { return int64_t{d.*m}; },
            [&](bool Def::*m) -> TStoredValue { return int64_t{d.*m ? 1 : 0}; },
            [&](TFTPProxyType Def::*m) -> TStoredValue {
                // Passing the number through ProxyTypeFromNumber stores a value outside 1 to 9 as
                // 0.
                return static_cast<int64_t>(ProxyTypeFromNumber(static_cast<int64_t>(d.*m)));
            },
            [&](TScheduleFrequency Def::*m) -> TStoredValue {
                return std::string(ScheduleFrequencyText(d.*m));
            },
            [&](TDateTime Def::*m) -> TStoredValue { return (d.*m).ToUSGeneralString(); },
        },
        field.Member);
}

// The accessors use std::get, so a text given for a numeric field, or the reverse, raises
// std::bad_variant_access before the member is assigned.
void SetStoredValue(const TSiteField& field, Def& d, TStoredValue value) {
    auto number = [&] { return std::get<int64_t>(value); };
    auto text = [&]() -> std::string& { return std::get<std::string>(value); };
    std::visit(Overloaded{
                   [&](std::string Def::*m) { d.*m = std::move(text()); },
                   [&](int32_t Def::*m) { d.*m = static_cast<int32_t>(number()); },
                   [&](bool Def::*m) { d.*m = number() != 0; },
                   [&](TFTPProxyType Def::*m) { d.*m = ProxyTypeFromNumber(number()); },
                   [&](TScheduleFrequency Def::*m) { d.*m = ScheduleFrequencyFromText(text()); },
                   [&](TDateTime Def::*m) { d.*m = dateFromText(text()); },
               },
               field.Member);
}

} // namespace tlv
