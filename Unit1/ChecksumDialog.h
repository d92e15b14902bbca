// The checksum of the job in the window: give or paste one, and see which
// checksum the job will check and where it came from.
#pragma once

#include <QDialog>
#include <optional>
#include <string>
#include <vector>

#include "Digest.h"

class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace tavrel {

class ChecksumDialog : public QDialog {
public:
    explicit ChecksumDialog(QWidget* parent);

    // Shows `current` (nothing: none known yet) with the notes of the last
    // Go; the field can be changed only while `editable`. Returns the new
    // given checksum (nothing: none) when accepted, or no answer at all when
    // cancelled or not editable.
    std::optional<std::optional<JobDigest>> Ask(const std::optional<JobDigest>& current,
                                                const std::vector<std::string>& notes,
                                                bool editable);

    QLineEdit* DigestField() const { return field_; }
    QLabel* OriginLabel() const { return origin_; }
    QLabel* ProblemLabel() const { return problem_; }

    // Refuses a malformed checksum with a message in the dialog, which stays.
    void accept() override;

private:
    QLineEdit* field_ = nullptr;
    QLabel* origin_ = nullptr;
    QLabel* notes_ = nullptr;
    QLabel* problem_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
    std::optional<JobDigest> current_;
    std::optional<JobDigest> chosen_;
};

// "SHA-256 checksum given" or "SHA-256 checksum in /mnt/a/SHA256SUMS".
std::string DigestOriginText(const JobDigest& digest);

}  // namespace tavrel
