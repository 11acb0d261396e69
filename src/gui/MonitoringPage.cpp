/*
 * Edits the client's own status HTTP settings: Fill copies the port and bind address into the two
 * widgets, SaveError checks them before a save, and Take writes them back. A port of 0 stands for
 * off throughout.
 */
#include "gui/MonitoringPage.h"

#include <QFormLayout>
#include <QLineEdit>
#include <QSpinBox>

#include "common/NetAddress.h"
#include "gui/QtText.h"

namespace brivanta::gui {

TMonitoringPage::TMonitoringPage(QWidget* parent) : QWidget(parent) {
    auto* form = new QFormLayout(this);
    port_ = new QSpinBox;
    port_->setObjectName("EHttpPort");
    port_->setRange(0, 65535);
    // The range's minimum, 0, shows as "off", the same 0 that Fill reads and Take stores for a
    // disabled port.
    port_->setSpecialValueText(QStringLiteral("off"));
    port_->setToolTip(QStringLiteral("GET /status.json and /metrics (Prometheus) on this port"));
    form->addRow(QStringLiteral("Status port"), port_);
    bind_ = new QLineEdit;
    bind_->setObjectName("EHttpBind");
    bind_->setPlaceholderText(QStringLiteral("127.0.0.1; 0.0.0.0: every address"));
    form->addRow(QStringLiteral("Status bind address"), bind_);
}

void TMonitoringPage::Fill(const client::TSetting& settings) {
    port_->setValue(settings.Http.Port);
    bind_->setText(Qs(settings.Http.Bind));
}

std::string TMonitoringPage::SaveError() const {
    const std::string bind = Std(bind_->text().trimmed());
    // With the port at 0 any bind text passes, even empty; with a port such as 8080 the trimmed
    // text must be something common::TNetAddress::Parse accepts.
    if (port_->value() != 0 && !common::TNetAddress::Parse(bind)) {
        return "Status bind address: \"" + bind + "\" is not an IPv4 or IPv6 address";
    }
    return {};
}

void TMonitoringPage::Take(client::TSetting& settings) const {
    // The spin box range 0..65535 keeps this cast to uint16_t lossless.
    settings.Http.Port = static_cast<uint16_t>(port_->value());
    settings.Http.Bind = Std(bind_->text().trimmed());
}

}  // namespace brivanta::gui
