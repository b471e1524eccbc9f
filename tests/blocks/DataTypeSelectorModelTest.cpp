/*
 * Checks how the data type selector model names type trees and how a picked tree turns into a type
 * annotation. Picking runs through findPath, which returns the chain from a category root down to
 * the chosen node, and then folds that chain into nested annotations that get new ids on every
 * pick.
 */
#include "blocks/DataTypeSelectorModel.h"

#include <gtest/gtest.h>

using namespace quillmarsh;
using D = DataType;

TEST(DataTypeSelectorModelTest, Labels) {
    const std::pair<D, const char*> leaves[] = {
        {D::any, "Any"},          {D::array, "Array"}, {D::string, "String"},
        {D::number, "Number"},    {D::data, "Data"},   {D::image, "Image"},
        {D::visionObservation, "Visionobservation"},   {D::textObservation, "Textobservation"},
    };
    for (auto [type, label] : leaves) {
        // A tree built without a children vector gets the bare label.
        EXPECT_EQ(DataTypeSelectorModel::label(DataTypeTree(type)), QString(label));
        // Passing any children vector, even an empty one, adds the " of" suffix to the label.
        EXPECT_EQ(DataTypeSelectorModel::label(DataTypeTree(type, std::vector<DataTypeTree>{})),
                  QString(label) + " of");
    }
}

TEST(DataTypeSelectorModelTest, PickedPathFoldsIntoNestedAnnotationsWithFreshIds) {
    std::vector<DataTypeTree> categories;
    categories.emplace_back(D::image);
    categories.emplace_back(D::array, std::vector<DataTypeTree>{DataTypeTree(D::string), DataTypeTree(D::image)});
    categories.emplace_back(D::array); // an array root without children is a leaf
    QList<TypeAnnotion> picked;
    // The callback fires once per successful pick, so picked.size() counts only the selections
    // that resolved.
    DataTypeSelectorModel model(categories, [&](const TypeAnnotion& a) { picked << a; });

    const DataTypeTree& elementImage = (*categories[1].children)[1];
    // The image node sits second among the children of the array root, so its path is root then
    // node, two entries.
    const auto path = model.findPath(elementImage.id);
    ASSERT_EQ(path.size(), 2u);
    EXPECT_EQ(path[0].id, categories[1].id);

    model.onSelect(elementImage);
    model.onSelect(categories[0]);
    model.onSelect(categories[2]);
    // This tree is not among the categories, so it resolves to no path and the callback is not
    // called; that is why picked holds three entries, not four.
    model.onSelect(DataTypeTree(D::number)); // not among the categories
    ASSERT_EQ(picked.size(), 3);
    // Picking array then image folds outer to inner: the root becomes the annotation and the
    // element becomes its single type parameter.
    EXPECT_EQ(picked[0].dataType, D::array);
    EXPECT_EQ(picked[0].type, ASTType::typeAnnotion);
    ASSERT_EQ(picked[0].typeParameters.size(), 1);
    EXPECT_EQ(picked[0].typeParameters[0].dataType, D::image);
    EXPECT_EQ(picked[0].typeParameters[0].type, ASTType::typeAnnotion);
    EXPECT_TRUE(picked[0].typeParameters[0].typeParameters.isEmpty());
    EXPECT_NE(picked[0].id, picked[0].typeParameters[0].id);
    EXPECT_EQ(picked[1].dataType, D::image);
    EXPECT_TRUE(picked[1].typeParameters.isEmpty());
    EXPECT_EQ(picked[2].dataType, D::array);
    EXPECT_TRUE(picked[2].typeParameters.isEmpty());

    model.onSelect(categories[0]);
    // Picking the same category again still yields an annotation with a new id.
    EXPECT_NE(picked[3].id, picked[1].id);
    // An empty path gives no annotation at all.
    EXPECT_FALSE(DataTypeSelectorModel::makeTypeAnnotion({}).has_value());
}
