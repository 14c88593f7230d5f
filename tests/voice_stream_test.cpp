// SPDX-License-Identifier: GPL-3.0-or-later
// The speak-mode stream reader, line by line: what is gathered, what is skipped, what is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/nested_json.h"
#include "voice/voice_wire.h"

namespace {

using wf::voice::SpokenAnswerReader;
using wf::voice::VoiceResponseError;

// One row is a whole stream for a fresh reader: the lines go in by order, and the two results are
// compared once after the last.
struct StreamCase {
  // Becomes the last part of the gtest name through the lambda at the end of the instantiation, so
  // it must be unique in the table and made of letters, digits or underscores.
  std::string name;
  // Each element is one line without its newline. An empty list means feed() is never called, as
  // in NoStream.
  std::vector<std::string> lines;
  std::string transcript;
  // Decoded bytes, not base64: "AAE=" and "AgM=" give 00 01 02 03. Rows holding zero bytes pass an
  // explicit length, since a bare literal would end at the first zero.
  std::string audio;
};
// Test names carry the case; gtest need not print its bytes.
void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

// Pastes the delta in unescaped, so it must already be JSON text: {"content":"a"} gives data:
// {"choices":[{"index":0,"delta":{"content":"a"}}]}.
std::string chunk(const std::string& delta) {
  return R"(data: {"choices":[{"index":0,"delta":)" + delta + "}]}";
}

class StreamLines : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamLines, GatherTranscriptAndAudio) {
  SpokenAnswerReader reader;
  // A throw from feed() fails the row, so a line that adds nothing must also be passed over
  // quietly, and lines after [DONE] still count ("a", then "b", gives "ab").
  for (const auto& line : GetParam().lines) reader.feed(line);
  EXPECT_EQ(reader.transcript(), GetParam().transcript);
  EXPECT_EQ(reader.audio(), GetParam().audio);
}

// Audio is preferred chunk by chunk: {} and null fall back to content, while {"id":"a1"} hides it
// though it yields nothing. A payload that does not parse loses its whole chunk, so the deeply
// nested row keeps "b" but not "a".
INSTANTIATE_TEST_SUITE_P(
    Voice, StreamLines,
    ::testing::Values(
        StreamCase{"OnlyDone", {"data: [DONE]"}, "", ""}, StreamCase{"NoStream", {}, "", ""},
        StreamCase{"DoneWithAndWithoutSpaceThenMoreData",
                   {"data:[DONE]", chunk(R"({"content":"a"})"), "data: [DONE]", chunk(R"({"content":"b"})")},
                   "ab",
                   ""},
        StreamCase{"AudioPiecesDecodedOneByOne",
                   // "AAE=" + "AgM=" is no base64 text as a whole: each piece stands alone.
                   {chunk(R"({"audio":{"data":"AAE=","transcript":"Hel"}})"),
                    chunk(R"({"audio":{"data":"AgM=","transcript":"lo"}})"), "data: [DONE]"},
                   "Hello",
                   std::string("\x00\x01\x02\x03", 4)},
        StreamCase{"AudioWinsOverContent",
                   {chunk(R"({"audio":{"data":"AIA=","transcript":"yes"},"content":"ignored"})")},
                   "yes",
                   std::string("\x00\x80", 2)},
        StreamCase{"EmptyAudioFallsBackToContent", {chunk(R"({"audio":{},"content":"plain"})")}, "plain", ""},
        StreamCase{
            "NullAudioFallsBackToContent", {chunk(R"({"audio":null,"content":"plain"})")}, "plain", ""},
        StreamCase{
            "AudioWithoutPiecesStillHidesContent", {chunk(R"({"audio":{"id":"a1"},"content":"x"})")}, "", ""},
        StreamCase{
            "TranscriptWithoutData", {chunk(R"({"audio":{"transcript":"only words"}})")}, "only words", ""},
        StreamCase{"EmptyOrNullPiecesAddNothing",
                   {chunk(R"({"audio":{"data":"","transcript":""}})"),
                    chunk(R"({"audio":{"data":null,"transcript":null}})"), chunk(R"({"content":null})"),
                    chunk(R"({"content":""})")},
                   "",
                   ""},
        StreamCase{"OtherLinesSkipped",
                   {"event: message", ": keep-alive", "id: 7", "", "data: {not json", "retry: 10",
                    chunk(R"({"content":"kept"})")},
                   "kept",
                   ""},
        StreamCase{"DataPrefixIsExactAndAtLineStart",
                   {R"(Data: {"choices":[{"delta":{"content":"A"}}]})",
                    R"( data: {"choices":[{"delta":{"content":"B"}}]})",
                    R"(DATA:{"choices":[{"delta":{"content":"C"}}]})",
                    R"(data:{"choices":[{"delta":{"content":"D"}}]}   )",
                    "data:\t"
                    R"({"choices":[{"delta":{"content":"E"}}]})"
                    "\r"},
                   "DE",
                   ""},
        StreamCase{"ChunksWithoutChoicesSkipped",
                   {R"(data: {"id":"c1"})", R"(data: {"choices":null})", R"(data: {"choices":[]})",
                    R"(data: {"choices":[{"index":0}]})", R"(data: {"choices":[{"delta":null}]})",
                    R"(data: {"choices":[{"delta":{}}]})"},
                   "",
                   ""},
        StreamCase{"OnlyFirstChoiceUsed",
                   {R"(data: {"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})"},
                   "first",
                   ""},
        StreamCase{"EmptyPayloadIsNotJson", {"data:", "data:   "}, "", ""},
        StreamCase{"TooDeepIsNotJson",
                   {chunk(R"({"content":"a","extra":)" + wf::test::nested_arrays(100000) + "}"),
                    chunk(R"({"content":"b"})")},
                   "b",
                   ""},
        StreamCase{
            "TextKeptAsSent", {chunk(R"({"content":" Tschüss — \"bye\"\n"})")}, " Tschüss — \"bye\"\n", ""}),
    [](const auto& info) { return info.param.name; });

// The parameter is the complete line. No name generator is given, so gtest numbers these tests by
// position, and a value inserted in the middle renumbers the later ones.
class StreamWrongShape : public ::testing::TestWithParam<std::string> {};

TEST_P(StreamWrongShape, EndsTheReadWithAGeneralFailure) {
  SpokenAnswerReader reader;
  // A good line goes first, outside EXPECT_THROW, so the refusal is met in the middle of a working
  // stream.
  reader.feed(chunk(R"({"content":"before"})"));
  // Another exception type, such as one from the JSON library, fails the test too.
  EXPECT_THROW(reader.feed(GetParam()), VoiceResponseError) << GetParam();
}

// These payloads parse but have the wrong shape, unlike the skipped {not json. Null is passed over
// for choices, delta, audio and its pieces, yet refused as the whole payload. The base64 rows are
// strict: "AAE" lacks the padding that "AAE=" has, and the \n stays an escape in the raw string,
// so JSON turns it into a real line break inside the piece.
INSTANTIATE_TEST_SUITE_P(
    Voice, StreamWrongShape,
    ::testing::Values("data: [1,2]", "data: \"text\"", "data: 42", "data: null", "data: true",
                      R"(data: {"choices":{}})", R"(data: {"choices":"x"})", R"(data: {"choices":[1]})",
                      R"(data: {"choices":[{"delta":[]}]})", R"(data: {"choices":[{"delta":"x"}]})",
                      chunk(R"({"audio":[]})"), chunk(R"({"audio":"x"})"), chunk(R"({"audio":{"data":5}})"),
                      chunk(R"({"audio":{"transcript":["a"]}})"), chunk(R"({"content":5})"),
                      chunk(R"({"content":{"text":"a"}})"), chunk(R"({"audio":{"data":"not base64!"}})"),
                      chunk(R"({"audio":{"data":"AAE"}})"), chunk(R"({"audio":{"data":"AA\nE="}})"),
                      chunk(R"({"audio":{"data":"A==="}})")));

}  // namespace
