// Self-update in the window: the check at start or on request, the offer kept
// in the configuration, the update dialog's download with its progress, and
// the restart into the new build. The network work is the self-update
// library's; this file decides when it runs and what the user sees.
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "app/app.hpp"
#include "config/load_save.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/overloaded.hpp"

namespace zorvik::app {

namespace {

using base::Overloaded;

// Decides whether an update check is due, runs the check and the download as tasks, and turns
// their answers into dialog stages and saved settings. A check goes out through CheckForUpdates
// and comes back as UpdateCheckResult, which keeps the offer twice: in the configuration, and in
// update_offer, which the download starts from. The download and the window share one locked
// progress cell: the worker writes it and DownloadProgressPoll empties it. UpdateDownloaded ends
// the download and leaves its result in pending_update. The date functions at the top serve the
// stored time of the last check.
constexpr std::string_view kTarget = "zorvik::app::selfupdate";

bool digits(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Expects a range that digits() has accepted; with at most four digits the value cannot overflow.
// "2024" builds up as 2, 20, 202, 2024.
int number(std::string_view s, std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Reads date, time, an optional fraction and a required zone, and returns the instant in UTC. For
// example 2024-05-01T12:00:00+02:00 has offset 7200 and becomes 10:00:00 UTC.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
    // Nineteen characters reach through the seconds, so the fixed positions read below exist.
    if (s.size() < 19) return std::nullopt;
    if (!digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2)) return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2))
        return std::nullopt;
    const int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
    const int hour = number(s, 11, 2), minute = number(s, 14, 2), second = number(s, 17, 2);
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    // The month was checked on the line above, so the table index stays in range. 29 February
    // passes in 2024 (28 + 1) and fails in 2023.
    if (day > kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::size_t at = 19;
    if (at < s.size() && s[at] == '.') {
        // The fraction's digits are skipped, not added to the result, but a point without digits
        // is refused.
        std::size_t start = ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        if (at == start) return std::nullopt;
    }
    long offset = 0;
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
        ++at;
    } else {
        int sign = 0;
        if (at < s.size() && s[at] == '+')
            sign = 1, at += 1;
        else if (at < s.size() && s[at] == '-')
            sign = -1, at += 1;
        else if (s.substr(at, 3) == "\xE2\x88\x92")
            sign = -1, at += 3;  // U+2212 MINUS SIGN
        // Text with no zone leaves sign at 0 and is refused. The size test guards s[at + 2],
        // because digits() only vouches for the two characters before it.
        if (sign == 0 || !digits(s, at, 2) || at + 2 >= s.size() || s[at + 2] != ':' || !digits(s, at + 3, 2))
            return std::nullopt;
        const int oh = number(s, at, 2), om = number(s, at + 3, 2);
        if (oh > 23 || om > 59) return std::nullopt;
        offset = sign * (oh * 3600L + om * 60L);
        at += 5;
    }
    if (at != s.size()) return std::nullopt;
    using namespace std::chrono;
    const sys_days date = year_month_day{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
    // A leap second reads as the last second of its minute plus one.
    return system_clock::time_point(date) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset);
}

std::string rfc3339_text(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

bool update_check_due(const config::Config& config, std::chrono::system_clock::time_point now) {
    if (!config.auto_check_updates) return false;
    if (!config.last_update_check) return true;
    auto last = parse_rfc3339(*config.last_update_check);
    if (!last) return true;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
    if (secs < 0) return true;  // a clock set back, or a bad value: check rather than never again
    const std::int64_t hours = secs / 3600;
    // Whole hours count: with an interval of 24, 86399 seconds give 23 and wait, 86400 give 24 and
    // are due. The cap at INT64_MAX keeps a huge unsigned interval from turning negative in the
    // cast and making every check due.
    return hours >= static_cast<std::int64_t>(std::min<std::uint64_t>(config.update_check_interval_hours, INT64_MAX));
}

std::optional<config::CachedUpdate> pending_offer(const config::Config& config) {
    // An offer that names the running version has nothing left to install. The test is for a
    // different version, not for a newer one.
    if (config.cached_update && config.cached_update->version != kProgramVersion) return config.cached_update;
    return std::nullopt;
}

// ------------------------------------------------------------ the arms

AppTask App::on(msg::CheckForUpdates& m) {
    log::info(kTarget, "checking for updates",
              {{"current_version", std::string(kProgramVersion)}, {"manual", m.manual ? "true" : "false"}});
    auto check = env.check_update;
    return AppTask::run([check, manual = m.manual]() -> Message {
        // Both optional fields empty is an answer too: the check worked and there is nothing to
        // offer.
        msg::UpdateCheckResult out{manual, std::nullopt, std::nullopt};
        if (!check) {
            out.error = "update checks are not available";
            return out;
        }
        auto r = check();
        if (!r)
            out.error = self_update::update_error_text(r.error());
        else if (*r)
            out.offer = **r;
        return out;
    });
}

// Callers change config.cached_update first, so that one save covers both the offer and the time,
// and they pass on the task this returns.
AppTask App::remember_update_check() {
    const auto now = env.wall_clock ? env.wall_clock() : std::chrono::system_clock::now();
    config.last_update_check = rfc3339_text(now);
    return save_config();
}

AppTask App::on(msg::UpdateCheckResult& m) {
    // A failed check does not record its time, so it does not put off the next automatic one. The
    // user is told only after a manual check.
    if (m.error) {
        log::warn(kTarget, "update check failed", {{"error", *m.error}});
        if (m.manual) dialog = dialog::Alert{i18n::tr("update-check-failed-title"), *m.error};
        return AppTask::none();
    }
    if (!m.offer) {
        log::info(kTarget, "app is up to date", {{"version", std::string(kProgramVersion)}});
        // An offer remembered from an earlier check is dropped from both places; otherwise
        // start_update_download could still fetch it.
        config.cached_update.reset();
        update_offer.reset();
        if (m.manual)
            dialog =
                dialog::Alert{i18n::tr("update-up-to-date-title"),
                              i18n::tr_args("update-up-to-date-body", {{"version", std::string(kProgramVersion)}})};
        return remember_update_check();
    }
    log::info(kTarget, "update available", {{"new_version", m.offer->version}});
    config.cached_update = *m.offer;
    update_offer = *m.offer;
    if (m.manual) dialog = dialog::UpdateAvailable{m.offer->version, m.offer->notes, {}};
    return remember_update_check();
}

AppTask App::start_update_download() {
    if (!update_offer) return AppTask::none();
    // Copied, because a later check may replace or clear update_offer while the task runs.
    const config::CachedUpdate offer = *update_offer;
    auto cell = std::make_shared<UpdateProgressCell>();
    update_progress = cell;  // an older download's progress is no longer shown
    update_busy = true;
    if (dialog)
        if (auto* d = std::get_if<dialog::UpdateAvailable>(&*dialog))
            d->stage = {dialog::UpdateStage::Kind::Downloading, 0.0f, {}};
    auto download = env.download_update;
    return AppTask::run([download, offer, cell]() -> Message {
        if (!download) return msg::UpdateDownloaded{std::nullopt, "updates are not available"};
        auto r = download(offer, [cell](const self_update::DownloadProgress& p) {
            std::lock_guard lock(cell->lock);
            cell->latest = p;
        });
        if (!r) return msg::UpdateDownloaded{std::nullopt, self_update::update_error_text(r.error())};
        return msg::UpdateDownloaded{std::move(*r), {}};
    });
}

AppTask App::on(msg::StartUpdateDownload&) {
    if (!update_offer) return AppTask::none();
    dialog = dialog::UpdateAvailable{update_offer->version, update_offer->notes, {}};
    return start_update_download();
}

AppTask App::on(msg::DownloadProgressPoll&) {
    if (!update_progress) return AppTask::none();
    std::optional<self_update::DownloadProgress> latest;
    {
        // The lock covers just the swap, so the worker hardly waits. Taking the value out means
        // that a report is shown once.
        std::lock_guard lock(update_progress->lock);
        latest = std::exchange(update_progress->latest, std::nullopt);
    }
    if (!latest || !dialog) return AppTask::none();
    if (auto* d = std::get_if<dialog::UpdateAvailable>(&*dialog)) {
        std::optional<float> fraction;
        // Without a known, nonzero size there is no fraction, which also avoids dividing by zero.
        // 30 of 120 bytes gives 0.25; more bytes than expected stay at 1.
        if (latest->size_known && latest->expected_size > 0)
            fraction = std::min(1.0f, static_cast<float>(static_cast<double>(latest->downloaded) /
                                                         static_cast<double>(latest->expected_size)));
        d->stage = {dialog::UpdateStage::Kind::Downloading, fraction, {}};
    }
    return AppTask::none();
}

AppTask App::on(msg::UpdateDownloaded& m) {
    update_busy = false;
    update_progress.reset();
    // The dialog may have been closed meanwhile; the update is kept in pending_update all the
    // same.
    auto* d = dialog ? std::get_if<dialog::UpdateAvailable>(&*dialog) : nullptr;
    if (m.update) {
        pending_update = std::move(*m.update);
        if (d) d->stage = {dialog::UpdateStage::Kind::Ready, std::nullopt, {}};
        return AppTask::none();
    }
    log::warn(kTarget, "update download failed", {{"error", m.error}});
    if (d) d->stage = {dialog::UpdateStage::Kind::Failed, std::nullopt, m.error};
    return AppTask::none();
}

AppTask App::on(msg::RelaunchFailed& m) {
    update_busy = false;
    if (dialog)
        if (auto* d = std::get_if<dialog::UpdateAvailable>(&*dialog))
            d->stage = {dialog::UpdateStage::Kind::Failed, std::nullopt, m.text};
    return AppTask::none();
}

}  // namespace zorvik::app
