// The file-open dialog of Add: one file, no filter, caption "Open". The path
// it gives is exactly what its name field holds, whether the file exists or
// not: a share that is down right now is still a source.
#pragma once

#include <QFileDialog>
#include <optional>

class QLineEdit;

namespace tavrel {

class SourceFileDialog : public QFileDialog {
public:
    explicit SourceFileDialog(QWidget* parent);

    // Shows the dialog in the folder it showed last, with an empty name
    // field and nothing selected. The chosen path, or nothing when cancelled.
    std::optional<QString> ChoosePath();

    // The path that the name field's text names: a full path as it stands,
    // anything else taken in `folder` ("~" and "~/..." in the home folder
    // when no such entry is in `folder`).
    static QString PathFromNameField(const QString& text, const QString& folder);

    QLineEdit* NameField() const;

    void accept() override;
    void done(int result) override;

private:
    void KeepNameFieldText();

    QString chosen_;
};

}  // namespace tavrel
