/*
 * Shows what the sites do while the engine runs, in one of two ways. On a live screen, Refresh
 * redraws one line per site in place with cursor-up and clear escapes, at most every 200 ms unless
 * forced or notes wait. Otherwise LogLine prints each log line under the site's name and Refresh
 * draws nothing. Sites are looked up by ID on every call, and a Track per site ID keeps the speed
 * samples and the last status seen. Finish forgets the drawn lines, so later output starts below
 * them.
 */
#include "cli/ProgressView.h"

#include "cli/CliSupport.h"
#include "core/Text.h"
#include "model/SecretMask.h"
#include "sites/KeltroSite.h"
#include "sites/SiteManager.h"
#include "sites/StatusTexts.h"

#include <algorithm>
#include <cmath>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tlv::cli {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);
constexpr auto kSpeedWindow = std::chrono::seconds(1);

// Column count of the terminal behind `out`; 80 when the ioctl fails or reports zero columns, as
// for a pipe.
size_t terminalWidth(std::FILE* out) {
    winsize size{};
    if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

// Cuts a UTF-8 text to `width` characters, never inside a character.
std::string fitWidth(const std::string& text, size_t width) {
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes (10xxxxxx) are skipped, so the count moves only on a character's
        // first byte and the cut falls before a lead byte: "héllo" at width 2 gives "hé".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (characters == width)
            return text.substr(0, i);
        ++characters;
    }
    return text;
}

// Empty parts are dropped, so no doubled gap appears between the parts that remain.
void append(std::string& line, const std::string& part) {
    if (part.empty())
        return;
    if (!line.empty())
        line += "  ";
    line += part;
}

} // namespace

TProgressView::TProgressView(std::FILE* out, bool live, std::vector<int32_t> siteIDs)
    : m_out(out), m_live(live), m_siteIDs(std::move(siteIDs)) {}

std::vector<TKeltroSite*> TProgressView::sites() const {
    std::vector<TKeltroSite*> list;
    TKeltroSiteManager& manager = TKeltroSiteManager::Instance();
    if (m_siteIDs.empty()) {
        for (TKeltroSite& site : manager.Sites())
            list.push_back(&site);
        return list;
    }
    // Looked up every time: the site list may have been reloaded meanwhile.
    for (int32_t id : m_siteIDs)
        for (TKeltroSite& site : manager.Sites())
            if (site.Definition().SiteID == id) {
                list.push_back(&site);
                break;
            }
    return list;
}

void TProgressView::LogLine(const TKeltroSite& site, const std::string& line) {
    const TKeltroSiteDefinition& d = site.Definition();
    // Live screens draw status lines instead; on a list of watched sites, lines of other sites are
    // left out.
    if (m_live || (!m_siteIDs.empty() && std::find(m_siteIDs.begin(), m_siteIDs.end(),
                                                   d.SiteID) == m_siteIDs.end()))
        return;
    // A line may hold a server's reply over several lines; each printed line carries the name,
    // so that one site's lines can be picked out of many.
    std::vector<std::string> lines = Split(MaskSecrets(line, d), '\n');
    // A trailing line feed would leave an empty last piece; a line that is empty on its own still
    // prints once.
    if (lines.size() > 1 && lines.back().empty())
        lines.pop_back();
    for (std::string& text : lines) {
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        std::fprintf(m_out, "%s: %s\n", d.SiteName.c_str(), text.c_str());
    }
    std::fflush(m_out);
}

void TProgressView::measureSpeed(const TKeltroSite& site, Track& track) {
    const TKeltroSiteMetadata& m = site.Metadata();
    const auto now = Clock::now();
    // A new window starts when the site is not downloading, the total changed (a new file), or the
    // bytes went back; only the first two clear the speed shown.
    if (m.Status != TSiteStatus::Downloading || m.TotalBytes != track.sampleTotal ||
        m.DownloadedBytes < track.sampleBytes) {
        // Not downloading, or a new file began: measure afresh.
        if (m.Status != TSiteStatus::Downloading || m.TotalBytes != track.sampleTotal)
            track.bytesPerSecond = 0;
        track.sampleBytes = m.DownloadedBytes;
        track.sampleTotal = m.TotalBytes;
        track.sampleTime = now;
        return;
    }
    const auto elapsed = now - track.sampleTime;
    // The speed is updated at most once per window: 3 MB more after 1.5 s gives 2 MB/s.
    if (elapsed < kSpeedWindow)
        return;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    track.bytesPerSecond = static_cast<double>(m.DownloadedBytes - track.sampleBytes) / seconds;
    track.sampleBytes = m.DownloadedBytes;
    track.sampleTime = now;
}

std::string TProgressView::liveLine(const TKeltroSite& site, const Track& track,
                                    size_t nameWidth) const {
    const TKeltroSiteDefinition& d = site.Definition();
    const TKeltroSiteMetadata& m = site.Metadata();
    // `nameWidth` is the widest shown name (redraw), so the padding lines up the status column and
    // never goes negative.
    std::string line = d.SiteName + std::string(nameWidth - DisplayWidth(d.SiteName), ' ');
    append(line, StatusText(m.Status));
    switch (m.Status) {
    case TSiteStatus::BackupRunning:
        append(line, DomainText(m.Response.Domain));
        append(line, m.Response.Step);
        break;
    case TSiteStatus::Downloading:
        // A zero total would divide by zero; 512 of 1024 bytes shows "50%".
        if (m.TotalBytes > 0) {
            const double share = static_cast<double>(m.DownloadedBytes) / m.TotalBytes;
            append(line, std::to_string(std::lround(share * 100)) + "%");
        }
        append(line, FormatBytes(static_cast<double>(m.DownloadedBytes)) + " / " +
                         FormatBytes(static_cast<double>(m.TotalBytes)));
        if (track.bytesPerSecond > 0)
            append(line, FormatSpeed(track.bytesPerSecond));
        break;
    case TSiteStatus::Failed:
        append(line, MaskSecrets(m.LastError, d));
        break;
    default:
        break;
    }
    return line;
}

void TProgressView::redraw() {
    std::vector<TKeltroSite*> shown;
    // With watched IDs every one is shown; on the all-sites screen only busy sites get a line.
    for (TKeltroSite* site : sites())
        if (!m_siteIDs.empty() || !site->IsNotBusy())
            shown.push_back(site);
    size_t nameWidth = 0;
    for (const TKeltroSite* site : shown)
        nameWidth = std::max(nameWidth, DisplayWidth(site->Definition().SiteName));

    const size_t width = terminalWidth(m_out);
    std::string lines;
    for (const TKeltroSite* site : shown)
        lines += fitWidth(liveLine(*site, m_tracks[site->Definition().SiteID], nameWidth),
                          width > 1 ? width - 1 : width) +
                 "\n";
    // Set even when nothing is drawn, so the next timed redraw waits a full interval again.
    m_lastDraw = Clock::now();
    if (m_notes.empty() && lines == m_drawnText)
        return; // nothing changed on screen

    std::string frame;
    // Moves up over the lines drawn last, then clears to the end, so notes land above the fresh
    // site lines and stay there.
    if (m_drawnLines > 0)
        frame += "\r\x1b[" + std::to_string(m_drawnLines) + "A";
    frame += "\r\x1b[J";
    for (const std::string& note : m_notes)
        frame += note + "\n";
    m_notes.clear();
    frame += lines;
    m_drawnLines = shown.size();
    m_drawnText = std::move(lines);
    std::fputs(frame.c_str(), m_out);
    std::fflush(m_out);
}

void TProgressView::Refresh(bool force) {
    if (!m_live)
        return; // log lines are printed as they come (LogLine)
    for (TKeltroSite* site : sites()) {
        const TKeltroSiteDefinition& d = site->Definition();
        Track& track = m_tracks[d.SiteID];
        const TSiteStatus status = site->Metadata().Status;
        measureSpeed(*site, track);
        // Every site's screen: a site that stops gets a line that stays.
        if (m_siteIDs.empty() && track.seen && !IsNotBusy(track.status) && IsNotBusy(status)) {
            std::string note = d.SiteName + ": " + StatusText(status);
            if (status == TSiteStatus::Failed && !site->Metadata().LastError.empty())
                note += ": " + MaskSecrets(site->Metadata().LastError, d);
            m_notes.push_back(note);
        }
        track.status = status;
        track.seen = true;
    }
    // Notes waiting force a redraw at once, so a stopped site's line shows without delay.
    if (force || !m_notes.empty() || Clock::now() - m_lastDraw >= kRedrawInterval)
        redraw();
}

void TProgressView::Note(const std::string& line) {
    if (m_live) {
        m_notes.push_back(line);
        redraw();
    } else {
        std::fprintf(m_out, "%s\n", line.c_str());
        std::fflush(m_out);
    }
}

void TProgressView::Finish() {
    Refresh(true);
    // With no lines counted, the next frame does not move up over the final ones, which stay on
    // screen.
    m_drawnLines = 0;
    m_drawnText.clear();
}

} // namespace tlv::cli
