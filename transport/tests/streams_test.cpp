#include <quillmere/transport/streams.hpp>

#include <quillmere/protocol/messages.hpp>
#include <quillmere/transport/memory_transport.hpp>

#include <gtest/gtest.h>

#include "memory_support.hpp"

namespace quillmere::streams {
namespace {

using transport::BiStream;
using transport::Connection;
using transport::TransportError;
using Bytes = std::vector<std::uint8_t>;

Bytes prefix(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Two Nodes of an in-memory network with one connection and the streams tests write on.
class StreamsTest : public ::testing::Test {
protected:
    void SetUp() override {
        a_ = *network_.bind({Bytes{1}, {}}, SocketAddr::v4({127, 0, 0, 1}, 0));
        b_ = *network_.bind({Bytes{2}, {}}, SocketAddr::v4({127, 0, 0, 1}, 0));
        run([&]() -> asio::awaitable<void> {
            dialer_ = *co_await a_->connect(b_->local_address());
            acceptor_ = *co_await b_->accept();
        }());
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return transport::testing::run_on(io_, std::move(work), std::chrono::seconds(30));
    }

    // Writes `raw` on a new stream (finished when `finish`), and gives the peer's receiving half.
    std::unique_ptr<transport::RecvStream> deliver(const Bytes& raw, bool finish = true) {
        return run([&]() -> asio::awaitable<std::unique_ptr<transport::RecvStream>> {
            auto stream = co_await dialer_->open_bi();
            if (!raw.empty()) {
                EXPECT_TRUE((co_await stream->send->write_all(raw)).has_value());
            }
            if (finish) {
                EXPECT_TRUE((co_await stream->send->finish()).has_value());
            }
            if (!finish && raw.empty()) co_return nullptr;
            auto accepted = co_await acceptor_->accept_bi();
            kept_.push_back(std::move(stream->send));
            co_return std::move(accepted->recv);
        }());
    }

    asio::io_context io_;
    transport::MemoryNetwork network_;
    std::shared_ptr<transport::Endpoint> a_, b_;
    std::shared_ptr<Connection> dialer_, acceptor_;
    std::vector<std::unique_ptr<transport::SendStream>> kept_;
};

TEST(LengthPrefix, BigEndianAndTheFrameLimit) {
    EXPECT_EQ(*length_prefixed(Bytes{9, 8}), (Bytes{0, 0, 0, 2, 9, 8}));
    EXPECT_EQ(length_prefixed(Bytes(frame::MAX_FRAME_BYTES))->size(), frame::MAX_FRAME_BYTES + 4);
    auto over = length_prefixed(Bytes(frame::MAX_FRAME_BYTES + 1));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().text(), "encode failed: frame too large");
}

TEST_F(StreamsTest, ReadFrameOutcomes) {
    const Bytes big(frame::MAX_FRAME_BYTES, 0xAB);
    struct Case {
        const char* name;
        Bytes raw;
        std::optional<std::size_t> frame_size;  // nothing: a failure
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"zero length reads no further bytes", prefix(0), 0, ""},
        {"largest frame", concat({prefix(frame::MAX_FRAME_BYTES), big}), frame::MAX_FRAME_BYTES, ""},
        {"one byte over", concat({prefix(frame::MAX_FRAME_BYTES + 1), big}), std::nullopt,
         "protocol: decode failed: frame too large"},
        {"largest prefix", Bytes{0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt, "protocol: decode failed: frame too large"},
        {"end inside the prefix", Bytes{0, 0}, std::nullopt, "unexpected EOF on stream"},
        {"end inside the frame", concat({prefix(10), Bytes(3)}), std::nullopt, "unexpected EOF on stream"},
        {"end between frames", Bytes{}, std::nullopt, "unexpected EOF on stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto recv = deliver(c.raw);
        auto got = run(read_frame(*recv));
        if (c.frame_size) {
            ASSERT_TRUE(got.has_value()) << got.error().text();
            EXPECT_EQ(got->size(), *c.frame_size);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().text(), c.failure);
        }
    }
}

TEST_F(StreamsTest, AnOversizedLengthIsRefusedBeforeReadingTheFrame) {
    auto recv = deliver(concat({prefix(frame::MAX_FRAME_BYTES + 1), Bytes{7, 7, 7}}));
    auto got = run(read_frame(*recv));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), TransportError::Kind::Protocol);
    EXPECT_EQ(got.error().frame_error(), frame::FrameError::decode("frame too large"));
    // The three bytes behind the prefix are still in the stream.
    EXPECT_EQ(*run(recv->read_to_end(100)), (Bytes{7, 7, 7}));
}

TEST_F(StreamsTest, FramesFollowEachOtherAndAFailedWriteLeavesNothingBehind) {
    auto got = run([&]() -> asio::awaitable<std::vector<Bytes>> {
        // Named buffers: braced lists inside co_await expressions trip g++ 12.
        const Bytes first{1, 2, 3}, oversized(frame::MAX_FRAME_BYTES + 1), empty, last{4};
        auto stream = co_await dialer_->open_bi();
        EXPECT_TRUE((co_await write_frame(*stream->send, first)).has_value());
        auto too_big = co_await write_frame(*stream->send, oversized);
        EXPECT_EQ(too_big.error().text(), "protocol: encode failed: frame too large");
        EXPECT_TRUE((co_await write_frame(*stream->send, empty)).has_value());
        EXPECT_TRUE((co_await write_frame(*stream->send, last)).has_value());
        EXPECT_TRUE((co_await stream->send->finish()).has_value());
        auto accepted = co_await acceptor_->accept_bi();
        std::vector<Bytes> frames;
        for (;;) {
            auto frame = co_await read_frame(*accepted->recv);
            if (!frame) {
                EXPECT_EQ(frame.error().text(), "unexpected EOF on stream");
                break;
            }
            frames.push_back(*frame);
        }
        co_return frames;
    }());
    EXPECT_EQ(got, (std::vector<Bytes>{{1, 2, 3}, {}, {4}}));
}

TEST_F(StreamsTest, ReadFailuresKeepTheirKind) {
    auto got = run([&]() -> asio::awaitable<Result<Bytes>> {
        const Bytes header = prefix(8);
        auto stream = co_await dialer_->open_bi();
        (void)co_await stream->send->write_all(header);
        stream->send->reset(3);
        auto accepted = co_await acceptor_->accept_bi();
        co_return co_await read_frame(*accepted->recv);
    }());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), TransportError::Kind::Read);
    EXPECT_EQ(got.error().text(), "read: stream reset by peer (code 3)");
}

TEST_F(StreamsTest, CopyFramesTravelAloneOnTheirOwnStreamWithinTheirLimit) {
    // A Copy of 32 MiB and the largest frame arrive whole; one byte more is not sent at all.
    for (std::size_t size : {std::size_t{32} << 20, frame::MAX_COPY_FRAME_BYTES}) {
        Bytes payload(size);
        for (std::size_t i = 0; i < size; i += 4096) payload[i] = static_cast<std::uint8_t>(i >> 12);
        auto got = run([&]() -> asio::awaitable<Result<Bytes>> {
            auto sent = co_await send_copy_frame(*dialer_, payload);
            EXPECT_TRUE(sent.has_value());
            auto stream = co_await acceptor_->accept_uni();
            co_return co_await read_copy_frame(**stream);
        }());
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_TRUE(*got == payload);
    }
    auto refused = run(send_copy_frame(*dialer_, Bytes(frame::MAX_COPY_FRAME_BYTES + 1)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "protocol: encode failed: Copy too large");

    // A sender that ignores the limit is cut off by the reader.
    auto got = run([&]() -> asio::awaitable<Result<Bytes>> {
        const Bytes too_long(frame::MAX_COPY_FRAME_BYTES + 1);
        auto stream = co_await dialer_->open_uni();
        (void)co_await (*stream)->write_all(too_long);
        (void)co_await (*stream)->finish();
        auto accepted = co_await acceptor_->accept_uni();
        co_return co_await read_copy_frame(**accepted);
    }());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "stream: stream too long");
}

using messages::PeerMessage;

messages::Copy png_copy(std::size_t size) {
    Bytes png(size);
    for (std::size_t i = 0; i < size; i += 999) png[i] = static_cast<std::uint8_t>(i);
    messages::Copy copy;
    copy.copy.representations.push_back(ClipboardPng{std::move(png)});
    copy.sequence = 7;
    copy.owner = "node-a";
    return copy;
}

TEST_F(StreamsTest, MessagesBothWaysUntilThePeerFinishes) {
    auto got = run([&]() -> asio::awaitable<std::vector<std::string>> {
        const PeerMessage hello{messages::Hello{"node-a"}}, answer{messages::Hello{"node-b"}};
        const PeerMessage registers{messages::Registers{{}, true}};
        auto link = co_await dialer_->open_bi();
        EXPECT_TRUE((co_await write_message(*link->send, hello)).has_value());
        EXPECT_TRUE((co_await write_message(*link->send, registers)).has_value());
        EXPECT_TRUE((co_await link->send->finish()).has_value());
        auto accepted = co_await acceptor_->accept_bi();
        EXPECT_TRUE((co_await write_message(*accepted->send, answer)).has_value());

        std::vector<std::string> seen;
        for (;;) {
            auto message = co_await read_message(*accepted->recv);
            if (!message) {
                seen.push_back(message.error().text());
                break;
            }
            seen.emplace_back(message->kind_name());
        }
        auto reply = co_await read_message(*link->recv);
        EXPECT_EQ(*reply, answer);
        co_return seen;
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"Hello", "Registers", "unexpected EOF on stream"}));
}

TEST_F(StreamsTest, FrameErrorsReachTheReaderAsProtocolFailures) {
    struct Case {
        const char* name;
        Bytes raw;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"zero length", prefix(0), "protocol: frame too short"},
        {"other magic", concat({prefix(6), Bytes{'Q', 'L', 'M', 'Q', 21, 0}}), "protocol: invalid magic"},
        {"version 20", concat({prefix(9), Bytes{'Q', 'L', 'M', 'R', 20, 0, 1, 'a', 20}}),
         "protocol: unsupported protocol version 20"},
        {"header only", concat({prefix(5), Bytes{'Q', 'L', 'M', 'R', 21}}),
         "protocol: decode failed: Hit the end of buffer, expected more data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto recv = deliver(c.raw);
        auto got = run(read_message(*recv));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().text(), c.text);
        EXPECT_EQ(got.error().kind(), TransportError::Kind::Protocol);
    }
    auto recv = deliver(concat({prefix(9), Bytes{'Q', 'L', 'M', 'R', 20, 0, 1, 'a', 20}}));
    EXPECT_EQ(run(read_message(*recv)).error().frame_error(), frame::FrameError::unsupported_version(20));
}

TEST_F(StreamsTest, AnOversizedMessageIsNotWrittenAndTheStreamGoesOn) {
    auto got = run([&]() -> asio::awaitable<std::vector<std::string>> {
        const PeerMessage big{png_copy(frame::MAX_FRAME_BYTES)}, hello{messages::Hello{"a"}};
        auto link = co_await dialer_->open_bi();
        std::vector<std::string> out;
        out.push_back((co_await write_message(*link->send, big)).error().text());
        EXPECT_TRUE((co_await write_message(*link->send, hello)).has_value());
        auto accepted = co_await acceptor_->accept_bi();
        out.emplace_back((co_await read_message(*accepted->recv))->kind_name());
        co_return out;
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"protocol: encode failed: frame too large", "Hello"}));
}

TEST_F(StreamsTest, CopiesOnTheirOwnStream) {
    // 32 MiB of PNG, the largest Copy the relay sends, arrives whole.
    const PeerMessage big{png_copy(std::size_t{32} << 20)};
    auto got = run([&]() -> asio::awaitable<Result<messages::Copy>> {
        EXPECT_TRUE((co_await send_copy(*dialer_, big)).has_value());
        auto stream = co_await acceptor_->accept_uni();
        co_return co_await read_copy(**stream);
    }());
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_TRUE(PeerMessage{*got} == big);

    const PeerMessage oversized{png_copy(frame::MAX_COPY_FRAME_BYTES)};
    auto refused = run(send_copy(*dialer_, oversized));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "protocol: encode failed: Copy too large");

    const PeerMessage hello{messages::Hello{"a"}};
    auto wrong = run([&]() -> asio::awaitable<Result<messages::Copy>> {
        EXPECT_TRUE((co_await send_copy(*dialer_, hello)).has_value());
        auto stream = co_await acceptor_->accept_uni();
        co_return co_await read_copy(**stream);
    }());
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().text(), "expected a Copy on the clipboard stream");
    EXPECT_EQ(wrong.error().kind(), TransportError::Kind::Other);
}

}  // namespace
}  // namespace quillmere::streams
