// The module library is the object library; this unit only names it.
