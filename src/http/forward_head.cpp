// The forwarded form of a request or answer head.
#include "http/forward_head.hpp"

#include "base/text.hpp"
#include "http/proxy_request.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <optional>

namespace vireo::http {
namespace {

using boost::beast::http::field;

// `n` bytes of `s` from `at`, cut to what `s` holds.
std::string_view Part(std::string_view s, std::size_t at, std::size_t n) {
  // substr throws when the start lies past the end; clamped, the result is an empty view.
  at = std::min(at, s.size());
  return s.substr(at, n);
}

std::string_view TrimOws(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

enum class Action {
  kKeep,
  kDrop,
  kReplace,  // the field's name as sent, with a value of the proxy's
};

// An absolute-form target of the http scheme (in any case) and the origin
// form it becomes.
struct AbsoluteHttpTarget {
  std::string_view authority;  // host[:port], without user information
  std::string origin;          // what follows the authority, with "/" before it unless it starts with one
};

std::optional<AbsoluteHttpTarget> ParseAbsoluteHttpTarget(std::string_view target) {
  constexpr std::string_view kScheme = "http://";
  if (!base::EqualsIgnoringAsciiCase(target.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  const std::optional<std::string_view> authority = AuthorityOf(target);
  if (!authority) return std::nullopt;
  const std::string_view rest = target.substr(kScheme.size() + authority->size());
  AbsoluteHttpTarget t;
  t.authority = *authority;
  if (const std::size_t at = t.authority.rfind('@'); at != std::string_view::npos) t.authority.remove_prefix(at + 1);
  const std::string_view sent = rest.substr(0, rest.find('#'));
  if (sent.empty() || sent.front() != '/') t.origin.push_back('/');
  t.origin.append(sent);
  return t;
}

}  // namespace

bool WriteForwardHead(std::string_view head, const FieldLines& fields, const HeadEdit& edit, std::string& out) {
  // The names the Connection fields list: hop-by-hop for this connection only.
  boost::container::small_vector<std::string_view, 8> named;
  for (const FieldLine& f : fields) {
    if (f.id != field::connection) continue;
    std::string_view list = Part(head, f.value, f.valueSize);
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string_view token = TrimOws(list.substr(0, comma));
      if (!token.empty()) named.push_back(token);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  const auto first = [&](field id) {
    const auto at = std::find_if(fields.begin(), fields.end(), [id](const FieldLine& f) { return f.id == id; });
    return at == fields.end() ? nullptr : &*at;
  };
  const FieldLine* const firstHost = first(field::host);
  const bool addHost = !edit.host.empty() && firstHost == nullptr;
  // Content-Length as one field with one value: the first, when the head
  // repeats it.
  const FieldLine* const firstLength = first(field::content_length);
  std::string_view length;
  if (firstLength != nullptr) {
    const std::string_view value = Part(head, firstLength->value, firstLength->valueSize);
    const bool repeated = value.find(',') != std::string_view::npos ||
                          std::count_if(fields.begin(), fields.end(), [](const FieldLine& f) {
                            return f.id == field::content_length;
                          }) > 1;
    if (repeated) length = TrimOws(value.substr(0, value.find(',')));
  }
  // What a replaced field's value becomes.
  const auto replacement = [&](const FieldLine& f) { return f.id == field::host ? edit.host : length; };
  const auto action = [&](const FieldLine& f) {
    switch (f.id) {
      case field::connection:
      case field::keep_alive:
      case field::proxy_connection:
      case field::te:
      case field::proxy_authorization:
        return Action::kDrop;
      case field::upgrade:
        return edit.keepUpgrade ? Action::kKeep : Action::kDrop;
      case field::host:
        if (edit.host.empty()) return Action::kKeep;
        if (&f != firstHost) return Action::kDrop;
        return Part(head, f.value, f.valueSize) != edit.host ? Action::kReplace : Action::kKeep;
      case field::content_length:
        if (length.empty()) return Action::kKeep;
        return &f == firstLength ? Action::kReplace : Action::kDrop;
      case field::transfer_encoding:
        return Action::kKeep;
      default:
        break;
    }
    const std::string_view name = Part(head, f.name, f.nameSize);
    for (const std::string_view n : named) {
      if (base::EqualsIgnoringAsciiCase(n, name)) return Action::kDrop;
    }
    return Action::kKeep;
  };
  const bool changed = edit.cutEnd > 0 || !edit.connection.empty() || addHost ||
                       std::any_of(fields.begin(), fields.end(), [&](const FieldLine& f) {
                         return action(f) != Action::kKeep;
                       });
  if (!changed) return false;

  const std::size_t end = head.size() >= 2 ? head.size() - 2 : head.size();  // before the blank line
  const std::size_t startLineEnd = std::min(head.find("\r\n") + 2, end);
  out.reserve(out.size() + head.size() + edit.cutWith.size() + 2 * edit.host.size() + edit.connection.size() + 32);
  if (edit.cutEnd > 0) {
    out.append(Part(head, 0, edit.cutBegin));
    out.append(edit.cutWith);
    out.append(Part(head, edit.cutEnd, startLineEnd - std::min(edit.cutEnd, startLineEnd)));
  } else {
    out.append(head.substr(0, startLineEnd));
  }
  if (addHost) {
    out.append("Host: ");
    out.append(edit.host);
    out.append("\r\n");
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldLine& f = fields[i];
    const std::size_t lineEnd = i + 1 < fields.size() ? fields[i + 1].name : end;
    switch (action(f)) {
      case Action::kKeep:
        out.append(Part(head, f.name, lineEnd - std::min<std::size_t>(f.name, lineEnd)));
        break;
      case Action::kReplace:
        out.append(Part(head, f.name, f.nameSize));
        out.append(": ");
        out.append(replacement(f));
        out.append("\r\n");
        break;
      case Action::kDrop:
        break;
    }
  }
  if (!edit.connection.empty()) {
    out.append("Connection: ");
    out.append(edit.connection);
    out.append("\r\n");
  }
  out.append("\r\n");
  return true;
}

bool WriteRequestHead(std::string_view head, const RequestParser& parser, std::string& out) {
  const RequestInfo& info = parser.Info();
  const std::optional<AbsoluteHttpTarget> absolute = ParseAbsoluteHttpTarget(info.target);
  HeadEdit edit;
  const std::size_t fragment = info.target.find('#');
  if (absolute || (fragment != std::string_view::npos && fragment > 0)) {
    edit.cutBegin = static_cast<std::size_t>(info.target.data() - head.data());
    edit.cutEnd = edit.cutBegin + info.target.size();
  }
  if (absolute) {
    edit.cutWith = absolute->origin;
    edit.host = absolute->authority;
  } else {
    edit.cutWith = info.target.substr(0, fragment);
  }
  edit.keepUpgrade = parser.AsksUpgrade();
  if (edit.keepUpgrade) {
    edit.connection = "upgrade";
  } else if (!parser.keep_alive()) {
    edit.connection = "close";
  } else if (info.version < 11) {
    edit.connection = "keep-alive";
  }
  out.clear();
  if (!WriteForwardHead(head, parser.Fields(), edit, out)) out.assign(head);
  return edit.cutEnd > 0;
}

}  // namespace vireo::http
