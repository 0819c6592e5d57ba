// JSON forms of the wire records. Reading ignores unknown members, leaves
// absent or null members empty, and fails on members of the wrong type.
#include "velmora/records.hpp"

#include <ctime>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmora {

namespace {

using core::Json;

// Converts the wire records between JSON and structs, and times between RFC 3339 text and
// TimePoint. Reading goes through read and readTime, which use find to treat absent and null
// members alike and then leave the target as it was. A null record therefore reads as an empty
// one, while another non-object throws. Writing decides member by member whether an unset value is
// left out, written as null or written empty. Malformed input raises exceptions, which the
// decoding caller has to turn into error results.
const Json* find(const Json& j, const char* key) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) throw std::invalid_argument("expected a JSON object");
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// A library error is rethrown with the member's name. Errors from nested records are already
// std::invalid_argument and pass through unchanged, so a bad "name" inside "active_folders" is
// reported as "name" alone.
template <class T>
void read(const Json& j, const char* key, T& out) {
  if (auto* m = find(j, key)) {
    try {
      m->get_to(out);
    } catch (const Json::exception& e) {
      throw std::invalid_argument(fmt::format("member \"{}\": {}", key, e.what()));
    }
  }
}

// This overload keeps absent apart from empty: a missing or null member leaves the optional as it
// was, while "" sets it to an empty string.
void read(const Json& j, const char* key, std::optional<std::string>& out) {
  std::string s;
  if (find(j, key)) {
    read(j, key, s);
    out = std::move(s);
  }
}

void readTime(const Json& j, const char* key, TimePoint& out) {
  std::string s;
  read(j, key, s);
  // An empty string counts as no time and leaves out unchanged; other text that does not parse
  // throws.
  if (!s.empty()) out = parseRFC3339(s);
}

void putOptional(Json& j, const char* key, const std::optional<std::string>& v) {
  // Tests whether a value is set, not whether it is empty, so an empty description is still
  // written.
  if (v) j[key] = *v;
}

}  // namespace

void to_json(Json& j, const LiveSyncFolder& v) {
  j = Json{{"id", v.ID}, {"name", v.Name}};
  putOptional(j, "description", v.Description);
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
  putOptional(j, "deleted_at", v.DeletedAt);
}

void from_json(const Json& j, LiveSyncFolder& v) {
  read(j, "id", v.ID);
  read(j, "name", v.Name);
  read(j, "description", v.Description);
  read(j, "created_at", v.CreatedAt);
  read(j, "updated_at", v.UpdatedAt);
  read(j, "deleted_at", v.DeletedAt);
}

void to_json(Json& j, const LiveSyncFolderInput& v) {
  j = Json{{"name", v.Name}};
  // An unset description is not mentioned in the request, while an empty one is sent as "".
  putOptional(j, "description", v.Description);
}

void to_json(Json& j, const LiveSyncInterview& v) {
  j = Json{{"id", v.ID}, {"title", v.Title}, {"status", v.Status}};
  // Unset IDs are written as explicit nulls, so both members are present in the output, whereas
  // web_url is dropped when empty.
  j["folder_id"] = v.FolderID ? Json(*v.FolderID) : Json(nullptr);
  j["live_source_id"] = v.LiveSourceID ? Json(*v.LiveSourceID) : Json(nullptr);
  j["source_type"] = v.SourceType;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
  if (!v.WebURL.empty()) j["web_url"] = v.WebURL;
}

void from_json(const Json& j, LiveSyncInterview& v) {
  read(j, "id", v.ID);
  read(j, "title", v.Title);
  read(j, "status", v.Status);
  read(j, "folder_id", v.FolderID);
  read(j, "live_source_id", v.LiveSourceID);
  read(j, "source_type", v.SourceType);
  read(j, "created_at", v.CreatedAt);
  read(j, "updated_at", v.UpdatedAt);
  read(j, "web_url", v.WebURL);
}

void to_json(Json& j, const LiveSyncQuestion& v) { j = Json{{"id", v.ID}, {"text", v.Text}}; }
void from_json(const Json& j, LiveSyncQuestion& v) {
  read(j, "id", v.ID);
  read(j, "text", v.Text);
}

void to_json(Json& j, const LiveSyncQuestionPack& v) {
  j = Json{{"folder_id", v.FolderID}, {"questions", v.Questions}, {"version", v.Version}};
}
void from_json(const Json& j, LiveSyncQuestionPack& v) {
  read(j, "folder_id", v.FolderID);
  // Each element goes through the LiveSyncQuestion reader, so one malformed question fails the
  // whole pack.
  read(j, "questions", v.Questions);
  read(j, "version", v.Version);
}

void to_json(Json& j, const ReplaceQuestionPackInput& v) {
  // Starting from an explicit array makes an empty input send "questions" as [].
  j = Json{{"questions", Json::array()}, {"expected_version", v.ExpectedVersion}};
  for (auto& q : v.Questions) j["questions"].push_back(q);
}

void from_json(const Json& j, LiveSyncSnapshot& v) {
  // The lists decode record by record; a single member of the wrong type anywhere rejects the
  // whole page.
  read(j, "active_folders", v.ActiveFolders);
  read(j, "deleted_folders", v.DeletedFolders);
  read(j, "interviews", v.Interviews);
  read(j, "total_interviews", v.TotalInterviews);
  read(j, "limit", v.Limit);
  read(j, "offset", v.Offset);
  read(j, "has_more", v.HasMore);
  read(j, "question_packs", v.QuestionPacks);
}

void from_json(const Json& j, LiveSyncAccount& v) {
  // Values are taken as sent; GetLiveSyncAccount does the trimming and supplies the default plan.
  read(j, "username", v.Username);
  read(j, "plan", v.Plan);
}

void to_json(Json& j, const Folder& v) { j = Json{{"id", v.ID}, {"name", v.Name}}; }
void from_json(const Json& j, Folder& v) {
  read(j, "id", v.ID);
  read(j, "name", v.Name);
}

void to_json(Json& j, const LiveSessionLease& v) {
  j = Json{{"id", v.ID},
           {"client_session_id", v.ClientSessionID},
           {"status", v.Status},
           {"lease_until", formatRFC3339(v.LeaseUntil, true)},
           {"pack_minutes", v.PackMinutes},
           {"tokens_charged", v.TokensCharged},
           {"llm_base_url", v.LLMBaseURL}};
  // The speech address and the lease token are left out when empty, while the members above are
  // always written.
  if (!v.STTWSURL.empty()) j["stt_ws_url"] = v.STTWSURL;
  j["renew_after"] = formatRFC3339(v.RenewAfter, true);
  if (!v.LeaseToken.empty()) j["lease_token"] = v.LeaseToken;
}

void from_json(const Json& j, LiveSessionLease& v) {
  read(j, "id", v.ID);
  read(j, "client_session_id", v.ClientSessionID);
  read(j, "status", v.Status);
  readTime(j, "lease_until", v.LeaseUntil);
  read(j, "pack_minutes", v.PackMinutes);
  read(j, "tokens_charged", v.TokensCharged);
  read(j, "llm_base_url", v.LLMBaseURL);
  read(j, "stt_ws_url", v.STTWSURL);
  readTime(j, "renew_after", v.RenewAfter);
  read(j, "lease_token", v.LeaseToken);
}

void from_json(const Json& j, DeviceAuthorization& v) {
  read(j, "device_code", v.DeviceCode);
  read(j, "user_code", v.UserCode);
  read(j, "verification_uri", v.VerificationURI);
  read(j, "verification_uri_complete", v.VerificationURIComplete);
  read(j, "expires_in", v.ExpiresIn);
  read(j, "interval", v.Interval);
}

void to_json(Json& j, const Token& v) {
  j = Json{{"access_token", v.AccessToken}, {"refresh_token", v.RefreshToken},
           {"expires_at", formatRFC3339(v.ExpiresAt)}};
}

void from_json(const Json& j, Token& v) {
  // Stricter than the other readers: find would accept null as an empty record, but a null token
  // has to fail.
  if (!j.is_object()) throw std::invalid_argument("token must be a JSON object");
  read(j, "access_token", v.AccessToken);
  read(j, "refresh_token", v.RefreshToken);
  readTime(j, "expires_at", v.ExpiresAt);
}

// ---- RFC 3339

namespace {
// Text form of a default TimePoint. Both directions map it specially, so an unset time survives a
// round trip.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";
}

std::string formatRFC3339(TimePoint t, bool utc) {
  if (t == TimePoint{}) return kZeroTime;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates towards zero, so times before the epoch leave a negative remainder. Half a
  // second before it gives 0 and -500,000,000, which becomes second -1 plus 500,000,000
  // nanoseconds.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  if (utc) gmtime_r(&secs, &tm);
  else localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  if (frac) {
    // Padding to nine digits keeps leading zeros: 5,000,000 becomes "005000000" and ends as
    // ".005". The trimming loop stops because a non-zero fraction has a non-zero digit.
    auto digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = utc ? 0 : tm.tm_gmtoff;
  // A local zone without an offset is written as Z too.
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first so that hours and minutes are both formatted from a positive
  // number: -12600 seconds gives "-03:30".
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

TimePoint parseRFC3339(const std::string& text) {
  if (text == kZeroTime) return TimePoint{};
  std::tm tm{};
  // On success rest points just behind the seconds, where a fraction or the zone must follow.
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) throw std::invalid_argument(fmt::format("time {} is not RFC 3339", text));
  long long nanos = 0;
  if (*rest == '.') {
    int digits = 0;
    // Digits after the ninth are consumed but ignored. Shorter fractions are scaled up: ".5" reads
    // as 5 and is multiplied by ten eight times to give 500,000,000.
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest, ++digits)
      if (digits < 9) nanos = nanos * 10 + (*rest - '0');
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offset = 0;
  if (*rest == '+' || *rest == '-') {
    int hh = 0, mm = 0;
    if (std::sscanf(rest + 1, "%2d:%2d", &hh, &mm) != 2)
      throw std::invalid_argument(fmt::format("time {} has a bad zone offset", text));
    offset = (hh * 3600L + mm * 60L) * (*rest == '-' ? -1 : 1);
    rest += 6;
  } else if (*rest == 'Z' || *rest == 'z') {
    ++rest;
  } else {
    // A zone is mandatory, since without one the text would not name a definite instant.
    throw std::invalid_argument(fmt::format("time {} has no zone", text));
  }
  if (*rest) throw std::invalid_argument(fmt::format("time {} has trailing text", text));
  // timegm takes the fields as UTC, so the offset is subtracted: 12:00:00+02:00 loses 7200 seconds
  // and becomes 10:00:00Z.
  std::time_t secs = timegm(&tm) - offset;
  // The cast drops digits finer than the resolution of TimePoint.
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                    std::chrono::nanoseconds(nanos)));
}

}  // namespace velmora
