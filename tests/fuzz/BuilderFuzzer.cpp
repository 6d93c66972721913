// Fuzzes the string builders: a sequence of appends, inserts and conversions drawn from the
// input runs on a UTF-16 builder and a UTF-8 builder beside plain models of their text. After
// every step each builder holds exactly its model, with room for the terminating 0; a refused
// step raises the documented exception and changes nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/impl/UTF16Builder.h"
#include "eskfoundation/impl/UTF8Builder.h"
#include "eskfoundation/util/ASCII.h"
#include "eskfoundation/util/UTF8.h"

namespace {

using fuzzsupport::Check;
using fuzzsupport::Fail;
using fuzzsupport::ReferenceUTF8;
using eskfoundation::Ref;
using eskfoundation::data::Range;
using eskfoundation::data::UTF16String;
using eskfoundation::impl::UTF16Builder;
using eskfoundation::impl::UTF8Builder;

// Copies the units, so the result stays valid when a later call moves or empties the builder. The
// length must not be negative: the cast to size_t would turn -1 into a huge count.
std::u16string UnitsOf(const uint16_t* units, int32_t length) {
    return std::u16string(reinterpret_cast<const char16_t*>(units), static_cast<size_t>(length));
}

const uint16_t* Data(const std::u16string& text) {
    return reinterpret_cast<const uint16_t*>(text.data());
}

// An exception without a message yields empty text, so a comparison with an expected message fails
// instead of reading through null.
std::u16string MessageOf(const eskfoundation::base::IEskException& e) {
    const eskfoundation::data::IEskString* message = e.Message();
    return message == nullptr ? u"" : UnitsOf(message->Characters(), message->Length());
}

// Holds one pair of builders and their models for a single input. The two texts drift apart on
// purpose: inserts, ToString and the UTF-16 room step touch only the UTF-16 side, so neither model
// can be derived from the other.
class Run {
public:
    // The first choices in the input fix how both builders are constructed. With no input left the
    // provider returns the lowest value, so an empty input gives UTF16Builder(-1) and
    // UTF8BuilderT<1023>.
    explicit Run(FuzzedDataProvider& input) : input_(input) {
        switch (input.ConsumeIntegralInRange(0, 3)) {
            case 0:
                utf16_ = std::make_unique<UTF16Builder>(input.ConsumeIntegralInRange(-1, 600));
                break;
            case 1:
                utf16_ = std::make_unique<eskfoundation::impl::UTF16BuilderT<1>>();
                break;
            case 2:
                utf16_ = std::make_unique<eskfoundation::impl::UTF16BuilderT<16>>();
                break;
            default:
                utf16_ = std::make_unique<eskfoundation::impl::UTF16BuilderT<255>>();
                break;
        }
        if (input.ConsumeBool()) {
            utf8_ = std::make_unique<UTF8Builder>();
        } else {
            utf8_ = std::make_unique<eskfoundation::impl::UTF8BuilderT<1023>>();
        }
    }

    // False once the UTF-16 builder's content is no longer defined (a failed decode).
    bool Step() {
        switch (input_.ConsumeIntegralInRange(0, 7)) {
            case 0: {
                const std::u16string units = Units();
                utf16_->AppendChars(Data(units), units.size());
                utf8_->AppendChars(Data(units), units.size());
                // The models take each call's units separately, so a surrogate pair split over two
                // calls reaches ReferenceUTF8 as two lone halves, and the UTF-8 builder has to
                // match that.
                model16_ += units;
                model8_ += ReferenceUTF8(units);
                break;
            }
            case 1: {
                const std::string bytes = input_.ConsumeRandomLengthString(300);
                utf16_->AppendASCII(bytes.data(), bytes.size());
                utf8_->AppendASCII(bytes.data(), bytes.size());
                // Bytes above 0x7F are expected to widen unchanged. The step through unsigned char
                // prevents sign extension: 0xE9 must become 0x00E9, not 0xFFE9 where char is
                // signed. The UTF-8 model keeps the same byte as it is.
                for (char c : bytes) model16_ += static_cast<char16_t>(static_cast<unsigned char>(c));
                model8_ += bytes;
                break;
            }
            case 2:
                return AppendBytes();
            case 3: {
                // Positions just beyond the end must be refused and change nothing.
                const int32_t at = input_.ConsumeIntegralInRange<int32_t>(-1, Length() + 2);
                const std::u16string units = Units();
                // A position equal to the length is a valid insert at the end. With 5 units of
                // text, 0 to 5 insert, while -1, 6 and 7 must raise, even when there are no units
                // to insert.
                if (at < 0 || at > Length()) {
                    ExpectOutOfRange([&] { utf16_->InsertChars(at, Data(units), units.size()); });
                } else {
                    utf16_->InsertChars(at, Data(units), units.size());
                    model16_.insert(static_cast<size_t>(at), units);
                }
                break;
            }
            case 4:
                AppendRange();
                break;
            case 5: {
                Ref<UTF16String> string = utf16_->ToString();
                Check(UnitsOf(string->Characters(), string->Length()) == model16_ &&
                          string->Characters()[string->Length()] == 0,
                      "ToString lost the text");
                // ToString hands over the text and leaves the builder empty but usable, so later
                // steps go on with the same builder and a cleared model.
                Check(utf16_->Length() == 0, "ToString left text behind");
                model16_.clear();
                break;
            }
            case 6: {
                // Room that the caller fills itself.
                const int32_t count = input_.ConsumeIntegralInRange(0, 700);
                const int32_t start = Length();
                // MakeRoom at the end adds count to the length at once. The start is therefore
                // read before it, and the buffer pointer fetched after it, since growing may move
                // the text. All the new units must be filled before Verify compares them.
                utf16_->MakeRoom(count, start);
                const char16_t fill = input_.ConsumeIntegral<char16_t>();
                uint16_t* room = const_cast<uint16_t*>(utf16_->Buffer()) + start;
                for (int32_t i = 0; i < count; ++i) room[i] = fill;
                model16_.append(static_cast<size_t>(count), fill);
                break;
            }
            default: {
                const int32_t count = input_.ConsumeIntegralInRange(0, 1500);
                const int32_t start = utf8_->Length();
                // Same order as for UTF-16: old length first, then MakeRoom, then a fresh
                // Buffer(), because the length already includes the new bytes afterwards.
                utf8_->MakeRoom(count);
                std::memset(utf8_->Buffer() + start, 'r', static_cast<size_t>(count));
                model8_.append(static_cast<size_t>(count), 'r');
                break;
            }
        }
        // AppendBytes returns on its own path and does its own check, so that a failed decode can
        // skip the comparison.
        Verify();
        return true;
    }

private:
    int32_t Length() const { return utf16_->Length(); }

    // Stops early when the input runs out, so the text is not padded with zeros the provider would
    // make up.
    std::u16string Units() {
        std::u16string units;
        const size_t count = input_.ConsumeIntegralInRange(0, 300);
        for (size_t i = 0; i < count && input_.remaining_bytes() > 0; ++i) {
            uint16_t unit = input_.ConsumeIntegral<uint16_t>();
            // Makes surrogates, paired or lone, more frequent: units 0x1000 to 0x1FFF are folded
            // onto 0xD800 to 0xDFFF. For example 0x1C05 keeps its low 11 bits, 0x405, and becomes
            // 0xDC05.
            if ((unit & 0xF000) == 0x1000) unit = static_cast<uint16_t>(0xD800 | (unit & 0x7FF));
            units.push_back(unit);
        }
        return units;
    }

    // Predicts the UTF-16 result before touching that builder. For UTF-8 the prediction comes from
    // the encoding itself, so this checks that the builder agrees with the decoder, not that the
    // decoder is right. Returns false after a failed decode, which ends the run.
    bool AppendBytes() {
        const bool ascii = input_.ConsumeBool();
        eskfoundation::util::IEskEncoding* encoding =
            ascii ? static_cast<eskfoundation::util::IEskEncoding*>(
                        eskfoundation::util::ASCII::Instance())
                  : eskfoundation::util::UTF8::Instance();
        const std::string bytes = input_.ConsumeRandomLengthString(300);
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(bytes.data());
        // The UTF-8 builder copies bytes of either encoding unchanged.
        utf8_->AppendBytes(bytes.data(), bytes.size(), encoding);
        model8_ += bytes;
        std::u16string decoded;
        // Stays at the full size for ASCII, so an ASCII append is expected to succeed for any
        // bytes, including those above 0x7F.
        size_t consumed = bytes.size();
        if (ascii) {
            for (char c : bytes) decoded += static_cast<char16_t>(static_cast<unsigned char>(c));
        } else {
            const size_t units = encoding->DecodedLength(raw, bytes.size());
            std::vector<uint16_t> out(units);
            size_t written = 0;
            // DecodedLength only sizes the output; the text is the part counted in written.
            // Consuming fewer bytes than given marks the input as not fully decodable.
            consumed = encoding->Decode(raw, bytes.size(), out.data(), units, &written);
            decoded = UnitsOf(out.data(), static_cast<int32_t>(written));
        }
        if (consumed < bytes.size()) {
            bool raised = false;
            try {
                utf16_->AppendBytes(bytes.data(), bytes.size(), encoding);
            } catch (const eskfoundation::base::EskIllegalArgument& e) {
                // The message has to match as well; another exception type is not caught here and
                // leaves the run.
                raised = MessageOf(e) == u"decode failed";
            }
            Check(raised, "an incomplete decode did not raise \"decode failed\"");
            return false;
        }
        utf16_->AppendBytes(bytes.data(), bytes.size(), encoding);
        model16_ += decoded;
        Verify();
        return true;
    }

    void AppendRange() {
        const std::u16string units = Units();
        Ref<UTF16String> string =
            UTF16String::Create(Data(units), static_cast<int64_t>(units.size()));
        // Both values may go one past the size, so that refused ranges turn up beside valid ones.
        const uint64_t start = input_.ConsumeIntegralInRange<uint64_t>(0, units.size() + 1);
        const uint64_t length = input_.ConsumeIntegralInRange<uint64_t>(0, units.size() + 1);
        const Range range{start, length};
        // The start is tested first because the subtraction would wrap if it exceeded the size.
        // With 4 units, start 3 and length 2 is refused since 2 > 1, while start 4 and length 0 is
        // a valid empty range.
        if (start > units.size() || length > units.size() - start) {
            // One call per builder: in a shared call the first exception would keep the second
            // builder from being tried.
            ExpectOutOfRange([&] { utf16_->AppendRange(string.Get(), range); });
            ExpectOutOfRange([&] { utf8_->AppendRange(string.Get(), range); });
            return;
        }
        utf16_->AppendRange(string.Get(), range);
        utf8_->AppendRange(string.Get(), range);
        const std::u16string part = units.substr(start, length);
        model16_ += part;
        // Converts the cut part, not the whole text, so a range that splits a surrogate pair
        // leaves a lone half to convert.
        model8_ += ReferenceUTF8(part);
    }

    template <class F>
    void ExpectOutOfRange(F f) {
        // Both builders are recorded whichever one f uses, so a refused call must leave the other
        // one alone too.
        const std::u16string before16 = UnitsOf(utf16_->Buffer(), utf16_->Length());
        const std::string before8(utf8_->Buffer(), static_cast<size_t>(utf8_->Length()));
        bool raised = false;
        try {
            f();
        } catch (const eskfoundation::base::EskOutOfRange&) {
            raised = true;
        }
        Check(raised, "a bad position or range was not refused with EskOutOfRange");
        Check(UnitsOf(utf16_->Buffer(), utf16_->Length()) == before16 &&
                  std::string(utf8_->Buffer(), static_cast<size_t>(utf8_->Length())) == before8,
              "a refused step changed the text");
    }

    void Verify() {
        // Compares by length rather than up to a 0, since the texts may contain zeros themselves.
        Check(UnitsOf(utf16_->Buffer(), utf16_->Length()) == model16_, "UTF-16 builder text");
        Check(utf16_->Capacity() >= utf16_->Length(), "UTF-16 capacity below length");
        Check(std::string(utf8_->Buffer(), static_cast<size_t>(utf8_->Length())) == model8_,
              "UTF-8 builder text");
        // Capacity may equal length, in which case the terminator written below lies just past the
        // counted capacity.
        Check(utf8_->Capacity() >= utf8_->Length(), "UTF-8 capacity below length");
        // The promised byte behind the text, for a writer that needs a C string.
        utf8_->Buffer()[utf8_->Length()] = 0;
    }

    // Only referenced, so the provider must outlive the run.
    FuzzedDataProvider& input_;
    std::unique_ptr<UTF16Builder> utf16_;
    std::unique_ptr<UTF8Builder> utf8_;
    std::u16string model16_;
    std::string model8_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    eskfoundation::base::IEskAutoReleasePool* pool = eskfoundation::base::AutoReleasePool::Push();
    {
        // The inner block destroys the run and its builders before the pool is popped.
        Run run(input);
        for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step) {
            if (!run.Step()) break;
        }
    }
    pool->Pop();
    return 0;
}
