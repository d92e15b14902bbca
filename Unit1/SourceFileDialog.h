// The file-open dialog of Add: one file, no filter, caption "Open". The path
// it gives is exactly what its name field holds, whether the file exists or
// not: a share that is down right now is still a source. Its "Choose folder"
// button gives the folder that the name field names, else the folder shown,
// for a folder run.
#pragma once

#include <QFileDialog>
#include <optional>

class QLineEdit;
class QPushButton;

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
    QPushButton* FolderButton() const { return folderButton_; }

    void accept() override;
    void done(int result) override;

private:
    void KeepNameFieldText();
    void ChooseFolder();

    QString chosen_;
    QPushButton* folderButton_ = nullptr;
};

}  // namespace tavrel
