const space = 1;
