// Sign-in: asks the service for the account's user name and node domains.
#include "app/sign_in.hpp"

#include "base/counters.hpp"
#include "service/records.hpp"
#include "service/service_client.hpp"
#include "settings.hpp"

namespace vireo::app {

std::pair<bool, std::string> GetProxyDomainAt(std::string_view apiBase, lines::Account& account) {
  const service::PostResult answer = service::HttpPost(std::string(apiBase) + std::string(service::kUserProxyDomainPath),
                                                       {{"email", account.email}, {"pwd", account.password}});
  if (answer.err || answer.content.empty()) {
    base::CountServiceCall(base::ServiceCall::kSignIn, false);
    return {false, std::string(kSignInFailed)};
  }

  service::UserProxyDomainRes res;
  const base::Error readErr = service::ReadRecord(answer.content, res);
  base::CountServiceCall(base::ServiceCall::kSignIn, !readErr);
  if (readErr) return {false, std::string(kSignInJsonFailed) + readErr.Text()};
  if (res.Code != 0) return {false, res.Msg};

  const service::UserProxyDomainData& data = res.RetData;
  if (data.AsProxyDomain.empty() || data.EuProxyDomain.empty() || data.NaProxyDomain.empty() ||
      data.UserName.empty())
    return {false, std::string(kSignInFailed)};

  account.serverPort = lines::kNodePort;
  account.asProxyDomain = data.AsProxyDomain;
  account.euProxyDomain = data.EuProxyDomain;
  account.naProxyDomain = data.NaProxyDomain;
  account.userName = data.UserName;
  return {true, std::string(kSignInOk)};
}

std::pair<bool, std::string> GetProxyDomain(lines::Account& account) {
  return GetProxyDomainAt("https://" + std::string(settings::kAccountApiHost), account);
}

}  // namespace vireo::app
