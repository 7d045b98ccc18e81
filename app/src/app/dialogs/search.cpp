// The search dialog's arms: its sub-messages, the start of a search through
// the search host, the events of the running search, the state kept between
// openings, and the results shown as a panel tab.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "app/dialogs/search.hpp"

#include "app/app.hpp"
#include "vfs/results_vfs.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/overloaded.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

namespace {

using base::Overloaded;
using search_host::SearchUpdate;

// How long the stream gathers events after the first one before it hands
// them over, and how many it hands over at most in one message.
constexpr std::chrono::milliseconds kBatchWindow{4};
constexpr std::size_t kMaxBatch = 16384;
constexpr std::chrono::microseconds kNap{500};
// Room for the events of a few milliseconds of a fast search, so that the
// host rarely waits for this side and neither wakes the other per event.
constexpr std::size_t kSearchChannelSize = 8192;

bool is_end(SearchUpdate::Kind k) {
    return k == SearchUpdate::Kind::Done || k == SearchUpdate::Kind::Cancelled || k == SearchUpdate::Kind::Error;
}

// Dropping a search log's last keeper removes its folder: that happens on
// the pool, never in the update.
AppTask drop_on_pool(std::shared_ptr<const void> keep) {
    if (!keep) return AppTask::none();
    return AppTask::stream([keep = std::move(keep)](const std::function<bool(Message)>&) mutable { keep.reset(); });
}

}  // namespace

std::string search_root_of(const Tab& tab) {
    // The search program walks the local disk: inside an archive or a
    // results view the search goes under the local folder the tab came from.
    if (tab.vfs && tab.vfs->scheme() == "file") return tab.location;
    for (auto it = tab.vfs_stack.rbegin(); it != tab.vfs_stack.rend(); ++it)
        if (it->outer && it->outer->scheme() == "file") return it->outer_location;
    return tab.location;
}

dialog::Search App::search_dialog_for(std::string root) const {
    dialog::Search d = last_search ? *last_search : dialog::Search{};
    d.root = std::move(root);
    d.scroll_request = ScrollRequest::none();
    return d;
}

void App::release_search() {
    if (search_handle) search_handle->store(true);
    search_handle.reset();
}

void App::save_search_state() {
    auto* d = dialog ? std::get_if<dialog::Search>(&*dialog) : nullptr;
    if (!d) return;
    dialog::Search saved = *d;
    if (saved.status == SearchStatus::Running) saved.status = SearchStatus::Cancelled;
    if (saved.status == SearchStatus::Idle && last_search) {
        // Never searched from this state: the lists of the last search stay.
        saved.hits = last_search->hits;
        saved.failures = last_search->failures;
        saved.checkpoints = last_search->checkpoints;
        saved.status = last_search->status;
        saved.error = last_search->error;
        saved.log_path = last_search->log_path;
    }
    saved.scroll_request = ScrollRequest::none();
    last_search = std::move(saved);
}

AppTask App::start_search(dialog::Search d) {
    const std::string mask(base::trim_space(d.mask));
    const std::string exclude(base::trim_space(d.exclude));
    d.hits.clear();
    d.failures.clear();
    d.checkpoints.clear();
    d.error.clear();
    d.scroll_request = ScrollRequest::none();
    d.selection = 0;
    if (mask.empty()) {
        d.log_path.reset();
        d.status = SearchStatus::Idle;
        dialog = std::move(d);
        return AppTask::none();
    }
    release_search();
    const std::uint64_t id = next_search_id++;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    search_handle = cancel;
    search_id = id;
    // The log is made by the search's task; its path comes in SearchLogMade.
    AppTask out = drop_on_pool(std::exchange(search_log, nullptr));
    d.log_path.reset();
    d.mask = mask;
    d.exclude = exclude;
    d.status = SearchStatus::Running;

    search_host::SearchJob job;
    job.program = base::path_join(program_dir.empty() ? application_folder() : program_dir, "zorvik_search");
    job.mask = mask;
    job.exclude = exclude;
    job.root = d.root;
    if (d.find_content) {
        search_host::ContentQuery q;
        q.query = d.query;
        q.mode = static_cast<search_host::SearchMode>(std::min<std::uint8_t>(d.mode, 2));
        q.case_sensitive = d.case_sensitive;
        q.whole_word = d.whole_word;
        q.negative = d.negative;
        job.content = std::move(q);
    }
    job.cancel = cancel;
    dialog = std::move(d);

    out.add(AppTask::stream([job = std::move(job), id, create_log = env.create_search_log, run = env.run_search](
                                const std::function<bool(Message)>& sink) mutable {
        // The log's folder lives at least as long as the search; the window
        // keeps it after that, for the failure list's View button.
        std::shared_ptr<const void> log;
        if (create_log) {
            if (auto made = create_log()) {
                job.log_path = made->path;
                log = made->keep;
                if (!sink(Message{msg::SearchLogMade{id, std::move(*made)}})) return;
            } else {
                log::warn("zorvik::app::search", "could not create the search log", {{"error", made.error()}});
            }
        }
        auto cancel_flag = job.cancel;
        auto [tx, rx] = base::make_channel<SearchUpdate>(kSearchChannelSize);
        job.updates = std::move(tx);
        // The host blocks on the channel; this side gathers what has arrived
        // and hands it to the window in one message. While the channel is
        // empty it naps instead of being woken for every single event.
        std::thread worker([job = std::move(job), run = std::move(run)]() mutable {
            // Nothing thrown leaves the thread: it ends the search with an error.
            base::Sender<SearchUpdate> updates = job.updates;
            try {
                if (!run) throw std::runtime_error("searches are not available");
                run(std::move(job));
            } catch (const std::exception& e) {
                updates.send({SearchUpdate::Kind::Error, e.what()});
            } catch (...) {
                updates.send({SearchUpdate::Kind::Error, "search failed"});
            }
        });
        bool listening = true;
        while (auto first = rx.recv()) {
            msg::SearchUpdate batch;
            batch.id = id;
            bool ended = is_end(first->kind);
            batch.events.push_back(std::move(*first));
            const auto until = std::chrono::steady_clock::now() + kBatchWindow;
            while (!ended && batch.events.size() < kMaxBatch) {
                auto next = rx.try_recv();
                if (!next) {
                    if (rx.finished() || std::chrono::steady_clock::now() >= until) break;
                    std::this_thread::sleep_for(kNap);
                    continue;
                }
                ended = is_end(next->kind);
                batch.events.push_back(std::move(*next));
            }
            if (!sink(Message{std::move(batch)})) {
                listening = false;
                break;
            }
        }
        if (!listening) cancel_flag->store(true);
        {
            // Dropping the receiver makes the host's further sends fail.
            auto gone = std::move(rx);
        }
        worker.join();
    }));
    return out;
}

AppTask App::on(msg::SearchLogMade& m) {
    // The log of a search that is no longer the running one goes at once.
    if (!search_handle || m.id != search_id) return drop_on_pool(std::move(m.log.keep));
    search_log = std::move(m.log.keep);
    if (auto* d = dialog ? std::get_if<dialog::Search>(&*dialog) : nullptr) d->log_path = std::move(m.log.path);
    return AppTask::none();
}

AppTask App::on(msg::SearchUpdate& m) {
    if (!search_handle || m.id != search_id) return AppTask::none();
    auto* d = dialog ? std::get_if<dialog::Search>(&*dialog) : nullptr;
    for (auto& e : m.events) {
        if (is_end(e.kind)) search_handle.reset();
        if (!d) continue;
        switch (e.kind) {
            case SearchUpdate::Kind::Hit: d->hits.push_back(std::move(e.text)); break;
            case SearchUpdate::Kind::Failed: d->failures.push_back(std::move(e.text)); break;
            case SearchUpdate::Kind::Crashed: d->checkpoints.push_back(std::move(e.text)); break;
            case SearchUpdate::Kind::Done: d->status = SearchStatus::Done; break;
            case SearchUpdate::Kind::Cancelled: d->status = SearchStatus::Cancelled; break;
            case SearchUpdate::Kind::Error:
                d->status = SearchStatus::Error;
                d->error = std::move(e.text);
                d->hits.clear();
                d->selection = 0;
                break;
        }
        if (!search_handle) break;  // nothing of this search comes after its end
    }
    return AppTask::none();
}

AppTask App::update_search(SearchMsg message) {
    auto* d = dialog ? std::get_if<dialog::Search>(&*dialog) : nullptr;
    auto close = [&] {
        release_search();
        save_search_state();
        dialog.reset();
    };
    return std::visit(
        Overloaded{
            [&](search::MaskEdited& m) -> AppTask {
                if (d) d->mask = std::move(m.text);
                return AppTask::none();
            },
            [&](search::ExcludeEdited& m) -> AppTask {
                if (d) d->exclude = std::move(m.text);
                return AppTask::none();
            },
            [&](search::QueryEdited& m) -> AppTask {
                if (d) d->query = std::move(m.text);
                return AppTask::none();
            },
            [&](search::CaseToggled& m) -> AppTask {
                if (d && d->mode != 2) d->case_sensitive = m.on;
                return AppTask::none();
            },
            [&](search::WholeWordToggled& m) -> AppTask {
                if (d && d->mode != 2) d->whole_word = m.on;
                return AppTask::none();
            },
            [&](search::NegativeToggled& m) -> AppTask {
                if (d) d->negative = m.on;
                return AppTask::none();
            },
            [&](search::ContentToggled& m) -> AppTask {
                if (d) d->find_content = m.on;
                return AppTask::none();
            },
            [&](search::ModeChosen& m) -> AppTask {
                if (d && m.mode <= 2) d->mode = m.mode;
                return AppTask::none();
            },
            [&](search::Select& m) -> AppTask {
                if (d && m.index < d->hits.size()) d->selection = m.index;
                return AppTask::none();
            },
            [&](search::Start&) -> AppTask {
                // Only the search dialog is confirmed by its own Start.
                if (!d) return AppTask::none();
                Dialog taken = std::move(*dialog);
                dialog.reset();
                return execute_dialog(std::move(taken));
            },
            [&](search::Stop&) -> AppTask {
                // Stops the search only; a transfer has its own Cancel.
                if (search_handle) search_handle->store(true);
                return AppTask::none();
            },
            [&](search::Close&) -> AppTask {
                if (!d) {
                    release_search();
                    return AppTask::none();
                }
                close();
                return AppTask::none();
            },
            [&](search::GoTo& m) -> AppTask {
                if (!d || m.index >= d->hits.size()) return AppTask::none();
                std::string path = d->hits[m.index];
                close();
                return run_command(Command::go_to_file(std::move(path)));
            },
            [&](search::ShowInPanel&) -> AppTask {
                if (!d || d->hits.empty()) return AppTask::none();
                auto results = std::make_shared<vfs::ResultsVfs>(d->hits, "search");
                close();
                return open_special_view(active_side, std::move(results));
            },
            [&](search::Preview&) -> AppTask {
                if (!d || d->hits.empty()) return AppTask::none();
                std::string path = d->hits[std::min<std::uint64_t>(d->selection, d->hits.size() - 1)];
                return run_app_action(action::ViewFiles{{std::move(path)}});
            },
            [&](search::Edit&) -> AppTask {
                if (!d || d->hits.empty()) return AppTask::none();
                std::string path = d->hits[std::min<std::uint64_t>(d->selection, d->hits.size() - 1)];
                return run_app_action(action::EditFile{std::move(path)});
            },
            [&](search::ViewLog&) -> AppTask {
                if (!d || !d->log_path) return AppTask::none();
                return run_app_action(action::ViewFiles{{*d->log_path}});
            },
            [&](search::ListScrolled& m) -> AppTask {
                dialog_list_viewport = {m.offset, m.viewport, m.row_height};
                return AppTask::none();
            },
        },
        message);
}

std::optional<AppTask> App::dialog_key(dialog::Search&, const Key& key) {
    auto* d = dialog ? std::get_if<dialog::Search>(&*dialog) : nullptr;
    if (!d) return std::nullopt;
    const bool any = !d->hits.empty();
    if (key.kind == cmd::KeyKind::Function) {
        if (!any || (key.function != 3 && key.function != 4)) return std::nullopt;
        if (key.function == 3) return AppTask::now(msg::Inner{inner::Search{search::Preview{}}});
        return AppTask::now(msg::Inner{inner::Search{search::Edit{}}});
    }
    if (key.kind != cmd::KeyKind::Named) return std::nullopt;
    const std::uint64_t last = any ? d->hits.size() - 1 : 0;
    switch (key.named) {
        case cmd::NamedKey::Up:
        case cmd::NamedKey::Down: {
            if (!any) return AppTask::none();
            std::uint64_t s = std::min(d->selection, last);
            if (key.named == cmd::NamedKey::Up && s > 0) --s;
            if (key.named == cmd::NamedKey::Down && s < last) ++s;
            d->selection = s;
            d->scroll_request = ScrollRequest::to_row(s);
            ++d->scroll_request_id;
            return AppTask::none();
        }
        case cmd::NamedKey::Enter:
            if (!any || d->status == SearchStatus::Running) return AppTask::none();
            return AppTask::now(msg::Inner{inner::Search{search::GoTo{std::min(d->selection, last)}}});
        default: return std::nullopt;
    }
}

bool App::open_dialog(request::Search& r) {
    dialog = search_dialog_for(r.root);
    return true;
}

AppTask App::confirm_dialog(dialog::Search& m) { return start_search(std::move(m)); }

}  // namespace zorvik::app
