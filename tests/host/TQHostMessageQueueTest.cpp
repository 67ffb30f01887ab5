// The host's queue in encoded form: order across chunks and messages larger
// than a chunk, a take that stops part-way, and messages without bytes.
#include "host/TQHostMessageQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/TQMessage.h"

namespace {

std::shared_ptr<TQMessage> numbered(uint32_t n, size_t dataBytes) {
  return TQMessage::messageWithName(
      PlistValue::string("Record"),
      PlistValue::dictionary(
          {{"D", PlistValue::data(std::vector<uint8_t>(dataBytes, static_cast<uint8_t>(n)))}}),
      n);
}

TEST(HostMessageQueueTest, MessagesComeOutInOrderAsTheirBytesAcrossChunks) {
  TQHostMessageQueue queue;
  std::vector<std::shared_ptr<TQMessage>> in;
  size_t bytes = 0;
  // Small ones fill chunks; one larger than a chunk gets its own; a null
  // message is held as no bytes.
  for (uint32_t n = 0; n < 3000; ++n)
    in.push_back(numbered(n, n == 1500 ? 3 * TQHostMessageQueue::kChunkBytes : 700));
  in.insert(in.begin() + 10, nullptr);
  for (const auto& m : in) {
    queue.push(m);
    if (m) bytes += m->data()->size();
  }
  EXPECT_EQ(queue.count(), in.size());
  EXPECT_EQ(queue.bytes(), bytes);

  const std::vector<std::shared_ptr<TQMessage>> view = queue.messages();
  ASSERT_EQ(view.size(), in.size());
  EXPECT_EQ(queue.count(), in.size()) << "a view takes nothing out";

  // Taken in two goes: the first stops after the message it answers false to.
  std::vector<std::shared_ptr<TQMessage>> out;
  queue.takeWhile([&](std::shared_ptr<TQMessage> m) {
    out.push_back(std::move(m));
    return out.size() < 1600;
  });
  EXPECT_EQ(out.size(), 1600u);
  EXPECT_EQ(queue.count(), in.size() - 1600);
  queue.takeWhile([&](std::shared_ptr<TQMessage> m) {
    out.push_back(std::move(m));
    return true;
  });
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.bytes(), 0u);
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    if (!in[i]) {
      EXPECT_EQ(out[i], nullptr);
      EXPECT_EQ(view[i], nullptr);
      continue;
    }
    ASSERT_TRUE(out[i] && view[i]);
    EXPECT_EQ(*out[i]->data(), *in[i]->data());
    EXPECT_EQ(out[i]->sessionNumber(), in[i]->sessionNumber());
    EXPECT_EQ(view[i]->description(), in[i]->description());
  }

  // An emptied queue takes messages again.
  queue.push(numbered(7, 10));
  EXPECT_EQ(queue.messages().size(), 1u);
}

}  // namespace
