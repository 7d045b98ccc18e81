// A renderer program for the render host's tests. It is started like every
// renderer, with the socket name as its one argument; the environment
// variable ZORVIK_FAKE_RENDERER picks how it behaves:
//   exit       ends at once with status 3, never connecting
//   hang       never connects
//   silent     connects and never greets
//   close      connects and closes without a greeting
//   version2   greets with protocol version 2
//   noanswer   greets, reads the request and never answers
//   progress   answers with a Progress message first
//   error      answers Error "boom"
//   overcount  writes "x" and claims 40 MiB were written
//   echo       (default) answers "echo:" and the input, and writes the names
//              of the segments it found to ZORVIK_FAKE_RENDERER_LOG
//   stall      answers the first render with a picture of one frame of an
//              animation that has more, then writes "batch" to
//              ZORVIK_FAKE_RENDERER_LOG at the next request and never answers
//   cut-below  as echo, but refuses a beginning of the file shorter than
//              ZORVIK_FAKE_RENDERER_NEED bytes as a renderer that cannot
//              work from it does; it serves every request of the
//              connection and logs each input's length
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "zorvik/plugin_protocol/image_container.hpp"
#include "zorvik/plugin_protocol/renderer.hpp"
#include "zorvik/plugin_protocol/runtime.hpp"
#include "zorvik/plugin_protocol/wire.hpp"

namespace pp = zorvik::plugin_protocol;

namespace {

[[noreturn]] void sleep_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    // As every renderer: it ends with the viewer.
    pp::set_parent_death_signal();
    const char* m = std::getenv("ZORVIK_FAKE_RENDERER");
    const std::string mode = m ? m : "echo";
    if (mode == "exit") return 3;
    if (mode == "hang") sleep_forever();
    auto fd = pp::connect_host_socket(argv[1]);
    if (!fd) return 101;
    if (mode == "silent") sleep_forever();
    if (mode == "close") return 0;
    if (!pp::write_message(fd->get(), pp::PluginMessage::Hello{mode == "version2" ? 2u : 1u, "fake"})) return 101;
    const char* need_text = std::getenv("ZORVIK_FAKE_RENDERER_NEED");
    const std::uint64_t need = need_text ? std::strtoull(need_text, nullptr, 10) : 0;
    const char* log = std::getenv("ZORVIK_FAKE_RENDERER_LOG");
    for (bool first = true;; first = false) {
        auto msg = pp::read_message(fd->get());
        // The host ends the exchange by closing the connection.
        if (!msg || !*msg) return first ? 101 : 0;
        const auto* req = (*msg)->get_if<pp::PluginMessage::Request>();
        const auto* render = req ? req->op.get_if<pp::Op::Render>() : nullptr;
        if (!render) return 4;
        if (mode == "noanswer" || (mode == "stall" && !first)) {
            if (log && mode == "stall") std::ofstream(log, std::ios::app) << "batch\n";
            sleep_forever();
        }
        const std::uint64_t id = req->request_id;
        if (mode == "progress") {
            (void)pp::write_message(fd->get(), pp::PluginMessage::Progress{id, 1, "x"});
            sleep_forever();
        }
        if (mode == "error") {
            (void)pp::write_message(
                fd->get(), pp::PluginMessage::Response{id, pp::Reply::Error{pp::PluginErrorKind::Other, "boom"}});
            return 0;
        }
        if (mode == "cut-below") {
            if (log)
                std::ofstream(log, std::ios::app) << render->input_length << (render->input_cut ? " cut" : "") << "\n";
            if (render->input_cut && render->input_length < need) {
                (void)pp::write_message(
                    fd->get(), pp::PluginMessage::Response{id, pp::Reply::Error{pp::PluginErrorKind::Other,
                                                                                std::string(pp::kNeedsWholeInput)}});
                continue;
            }
        }
        auto in = pp::open_segment(render->input_segment);
        auto out = pp::open_segment(render->output_segment);
        if (!in || !out) return 5;
        std::string answer;
        std::uint64_t count = 0;
        pp::Reply reply = pp::Reply::Rendered{0};
        if (mode == "stall") {
            pp::ImageFrame frame{std::string("\xff\0\0\xff", 4), 100, 1, 1};
            auto c = pp::build_image_container({frame}, 4, 32, pp::ImageLayout::Animation);
            answer = c ? pp::encode_image_container(*c) : std::string();
            count = answer.size();
        } else if (mode == "overcount") {
            answer = "x";
            count = 40ull << 20;
        } else {
            answer = "echo:" + std::string(in->data(), static_cast<std::size_t>(render->input_length));
            count = answer.size();
            if (log && mode == "echo") {
                std::ofstream(log, std::ios::app) << render->input_segment << "\n"
                                                  << render->output_segment << "\n"
                                                  << render->output_capacity << "\n"
                                                  << in->size() << "\n";
            }
        }
        std::memcpy(out->data(), answer.data(), answer.size());
        if (mode == "stall")
            reply = pp::Reply::RenderedPart{count};
        else
            reply = pp::Reply::Rendered{count};
        (void)pp::write_message(fd->get(), pp::PluginMessage::Response{id, std::move(reply)});
    }
}
