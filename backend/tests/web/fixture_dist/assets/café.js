const accent = "é";
