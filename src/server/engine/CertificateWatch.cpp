/*
 * Keeps the served certificate current for the engine. Look runs at most every lookMs by the
 * clock, has the outputs follow a renewed certificate, and calls portsClosed if they closed in
 * doing so; CheckEnd then sets the expiring alarm from the certificate now served.
 */
#include "server/engine/CertificateWatch.h"

#include "common/DateTime.h"
#include "server/engine/ServerAlarms.h"

namespace brivanta::server {

TCertificateWatch::TCertificateWatch(common::IClock& clock, TOutputSet& outputs,
                                     common::TAlarms& alarms, int64_t lookMs,
                                     std::function<void()> portsClosed)
    : clock_(clock),
      outputs_(outputs),
      alarms_(alarms),
      lookMs_(lookMs),
      portsClosed_(std::move(portsClosed)) {}

void TCertificateWatch::Look(const TSetting& settings) {
    const int64_t now = clock_.NowMs();
    if (now < nextLookMs_) {
        return;
    }
    // nextLookMs_ starts at 0, so the first tick looks at once.
    nextLookMs_ = now + lookMs_;
    const bool wasOnline = outputs_.Online();
    outputs_.FollowCertificate(settings);
    // Only a drop from online counts; outputs that were already offline call nothing.
    if (wasOnline && !outputs_.Online()) {
        portsClosed_();
    }
    CheckEnd(settings);
}

void TCertificateWatch::CheckEnd(const TSetting& settings) {
    if (const TServedCertificate* served = outputs_.Served()) {
        const auto nowSeconds =
            static_cast<int64_t>((clock_.NowUtcDays() - common::kUnixEpochDays) * 86400.0);
        const TCertificateEnd end =
            CertificateEnd(served->CertificateFile(), served->EndSeconds(), nowSeconds);
        if (end.expiring) {
            alarms_.Raise(alTlsCertificateExpiring, end.text);
        } else {
            alarms_.Clear(alTlsCertificateExpiring, end.text);
        }
    } else if (!settings.Tls && !(settings.Http.Port != 0 && settings.Http.Tls)) {
        alarms_.Clear(alTlsCertificateExpiring, "no port uses TLS");
    }
}

}  // namespace brivanta::server
