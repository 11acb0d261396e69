#pragma once

#include <QWidget>
#include <string>

#include "server/settings/ServerSetting.h"

class QLineEdit;
class QSpinBox;

namespace brivanta::gui {

// The server settings dialog's page "Fallback": the file, or else another
// server's stream (host:port and its password), played instead of the input
// when the input is lost, does not start or stays silent, and the silence's
// level and time; a note says when the input is taken back.
//
// Threads: the GUI thread.
class TFallbackPage : public QWidget {
  public:
    explicit TFallbackPage(QWidget* parent = nullptr);

    void Fill(const server::TFallbackSetting& settings);
    // Why Save must not take the page's values (FallbackProblem), or empty.
    std::string Problem() const;
    // The page's values, the file and source trimmed.
    server::TFallbackSetting Taken() const;

  private:
    void BrowseFile();

    QLineEdit* file_ = nullptr;
    QLineEdit* source_ = nullptr;
    QLineEdit* sourcePassword_ = nullptr;
    QSpinBox* silenceLevel_ = nullptr;
    QSpinBox* silenceSeconds_ = nullptr;
};

}  // namespace brivanta::gui
